// Connection setup, the thread-safe entry points and the waits on the
// connection's state.
#include "quic/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>

#include "base/brief_lock.h"
#include "quic/clock.h"
#include "quic/endpoint.h"
#include "quic/stream_window.h"

namespace hq::quic {

int verify_trampoline(gnutls_session_t session) noexcept;

namespace {

void to_sockaddr(const UdpAddress& a, ngtcp2_sockaddr_union& out, std::size_t& len) {
  std::memcpy(&out, a.data(), a.size());
  len = a.size();
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

}  // namespace

Connection::Connection(PrivateTag, std::shared_ptr<Endpoint> endpoint, bool server, const UdpAddress& remote)
    : endpoint_(std::move(endpoint)),
      clock_(endpoint_->clock()),
      handshake_activity_(endpoint_->handshake_activity()),
      strand_(endpoint_->executor()),
      server_(server),
      remote_(remote),
      state_waiter_(strand_),
      timer_(strand_),
      dgrams_(strand_) {}

ngtcp2_conn* Connection::conn_of(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_path Connection::path() const {
  ngtcp2_path p;
  p.local.addr = const_cast<ngtcp2_sockaddr*>(&local_sa_.sa);
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(&remote_sa_.sa);
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  p.user_data = nullptr;
  return p;
}

ngtcp2_path Connection::path_from(const UdpAddress& remote, ngtcp2_sockaddr_union& storage) const {
  ngtcp2_path p = path();
  std::memcpy(&storage, remote.data(), remote.size());
  p.remote.addr = &storage.sa;
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

void Connection::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                               const TransportConfig& cfg) {
  using std::chrono::nanoseconds;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = static_cast<ngtcp2_duration>(nanoseconds(cfg.initial_rtt).count());
  settings.max_tx_udp_payload_size = cfg.max_udp_payload_size;
  settings.no_pmtud = 0;
  // Windows stay fixed: flow control credit is handed back as the
  // application reads.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  // A handshake gives up by the idle timeout, like an established connection.
  settings.handshake_timeout = cfg.max_idle_timeout
                                   ? static_cast<ngtcp2_duration>(nanoseconds(*cfg.max_idle_timeout).count())
                                   : UINT64_MAX;

  ngtcp2_transport_params_default(&params);
  // Each stream is raised to the full window as it opens (stream_window.h).
  params.initial_max_stream_data_bidi_local = announced_stream_window(cfg.stream_receive_window);
  params.initial_max_stream_data_bidi_remote = announced_stream_window(cfg.stream_receive_window);
  params.initial_max_stream_data_uni = announced_stream_window(cfg.stream_receive_window);
  params.initial_max_data = cfg.receive_window;
  params.initial_max_streams_bidi = cfg.max_bidi_streams;
  params.initial_max_streams_uni = cfg.max_uni_streams;
  params.max_idle_timeout =
      cfg.max_idle_timeout ? static_cast<ngtcp2_duration>(nanoseconds(*cfg.max_idle_timeout).count()) : 0;
  params.max_datagram_frame_size = cfg.datagram_recv_buffer ? 65535 : 0;
  params.active_connection_id_limit = 4;
}

int Connection::init_tls(const TlsContext& tls, const std::string* server_name) {
  int rv = tls.new_session(&session_);
  if (rv != 0 || !session_) return rv != 0 ? rv : GNUTLS_E_INTERNAL_ERROR;
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
               : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return GNUTLS_E_INTERNAL_ERROR;
  conn_ref_.get_conn = conn_of;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_session_set_verify_function(session_, verify_trampoline);
  if (server_) split_server_flight();
  if (server_name && !server_name->empty()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name->data(), server_name->size());
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return 0;
}

void Connection::adopt_config(const Endpoint& ep, std::shared_ptr<const TlsContext> tls,
                              std::shared_ptr<const TransportConfig> transport) {
  tls_ = std::move(tls);
  config_ = std::move(transport);
  local_ = ep.bound_address();
  to_sockaddr(local_, local_sa_, sa_len_);
  to_sockaddr(remote_, remote_sa_, sa_len_);
  dgrams_.out = DatagramQueue(config_->datagram_send_buffer);
  dgrams_.in = DatagramQueue(config_->datagram_recv_buffer.value_or(0));
  bidi_credit_ = StreamCredit(config_->max_bidi_streams);
  uni_credit_ = StreamCredit(config_->max_uni_streams);
}

std::shared_ptr<Connection> Connection::make_client(std::shared_ptr<Endpoint> ep, const UdpAddress& remote,
                                                    const std::string& server_name,
                                                    std::shared_ptr<const ClientConfig> config,
                                                    std::string& error) {
  auto c = std::make_shared<Connection>(PrivateTag{}, ep, false, remote);
  c->adopt_config(*ep, config->tls, config->transport);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fill_settings(settings, params, *c->config_);
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(kLocalCidLength);
  auto p = c->path();
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks(false),
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) {
    error = ngtcp2_strerror(rv);
    return nullptr;
  }
  if (int trv = c->init_tls(*c->tls_, &server_name); trv != 0) {
    error = std::string("TLS session setup failed: ") + gnutls_strerror(trv);
    return nullptr;
  }
  if (c->config_->keep_alive_period) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn_,
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->config_->keep_alive_period).count()));
  }
  ConnectionId id(scid);
  ep->register_cid(id, c);
  c->cids_.push_back(id);
  return c;
}

std::shared_ptr<Connection> Connection::make_server(std::shared_ptr<Endpoint> ep, const UdpAddress& remote,
                                                    const ngtcp2_pkt_hd& hd,
                                                    std::shared_ptr<const ServerConfig> config,
                                                    const IncomingAttempt& attempt) {
  auto c = std::make_shared<Connection>(PrivateTag{}, ep, true, remote);
  c->adopt_config(*ep, config->tls, config->transport);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->fill_settings(settings, params, *c->config_);
  params.original_dcid = hd.dcid;
  const auto limit =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(attempt.handshake_timeout).count());
  settings.handshake_timeout = std::min(settings.handshake_timeout, limit);
  if (attempt.original_dcid) {
    // The client proved its address with our Retry token: the 3x limit is
    // lifted and the client checks both IDs against the Retry it followed.
    params.original_dcid = *attempt.original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = attempt.token;
  }
  ngtcp2_cid scid = random_cid(kLocalCidLength);
  ConnectionId id(scid);
  params.stateless_reset_token_present = 1;
  ep->stateless_reset_token(id, params.stateless_reset_token);
  auto p = c->path();
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &p, hd.version, &callbacks(true), &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return nullptr;
  if (c->init_tls(*c->tls_, nullptr) != 0) return nullptr;
  if (c->config_->keep_alive_period) {
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn_,
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->config_->keep_alive_period).count()));
  }
  ep->register_cid(id, c);
  c->cids_.push_back(id);
  c->original_dcid_ = ConnectionId(hd.dcid);
  ep->register_cid(c->original_dcid_, c);
  return c;
}

void Connection::close(std::uint64_t code, std::string reason) {
  close_requested_.store(true, std::memory_order_relaxed);
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_on_strand(code, reason);
  });
}

void Connection::close_on_strand(std::uint64_t code, const std::string& reason) {
  if (terminal_ || !conn_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(ccerr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
}

void Connection::end_silently(ConnectionError reason) {
  set_terminal(std::move(reason));
  finalize();
}

bool Connection::add_local_cid(const ConnectionId& id, std::uint8_t* reset_token) {
  if (!endpoint_) return false;
  endpoint_->stateless_reset_token(id, reset_token);
  endpoint_->register_cid(id, shared_from_this());
  cids_.push_back(id);
  return true;
}

void Connection::remove_local_cid(const ConnectionId& id) {
  if (endpoint_) endpoint_->unregister_cid(id);
  std::erase(cids_, id);
}

void Connection::detach_from_endpoint(bool faulted) {
  if (faulted) set_terminal(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
  state_ = State::Closed;
  half_open_.release();
  endpoint_.reset();
}

void Connection::refuse() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->terminal_ || !self->conn_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    self->close_with(ccerr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
  });
}

void Connection::close_with_transport_error(std::uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    if (self->terminal_ || !self->conn_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->close_with(ccerr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
  });
}

void Connection::abandon() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ == State::Closed) return;
    self->set_terminal(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
    self->finalize();
  });
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  auto v = dgrams_.max_size.load(std::memory_order_acquire);
  if (v < 0) return std::nullopt;
  return static_cast<std::size_t>(v);
}

DatagramSendResult Connection::send_datagram(std::span<const std::uint8_t> payload) {
  DatagramSendResult r;
  bool wake = false;
  {
    auto lock = base::lock_briefly(dgrams_.mutex);
    if (dgrams_.terminal) {
      r.kind = DatagramSendResult::Kind::ConnectionLost;
      r.connection = *dgrams_.terminal;
      return r;
    }
    auto max = dgrams_.max_size.load(std::memory_order_acquire);
    if (max < 0) {
      r.kind = DatagramSendResult::Kind::Unavailable;
      return r;
    }
    if (payload.size() > static_cast<std::size_t>(max)) {
      r.kind = DatagramSendResult::Kind::TooLarge;
      r.max_size = static_cast<std::size_t>(max);
      return r;
    }
    // A queue that already held datagrams has a write loop coming back for
    // them (on the next acknowledgement, pacing slot or round), so only the
    // first datagram after the queue ran dry wakes the strand. Waking it per
    // datagram had it run a pass, and a send, for every one or two.
    const bool was_empty = dgrams_.out.empty();
    dgrams_.out.push_copy(payload);
    wake = was_empty && !dgrams_.host_wake_posted.exchange(true, std::memory_order_acq_rel);
  }
  if (wake) {
    asio::post(strand_, [self = shared_from_this()] {
      self->dgrams_.host_wake_posted.store(false, std::memory_order_release);
      self->schedule_write();
    });
  }
  return r;
}

std::optional<ngtcp2_transport_params> Connection::remote_transport_params() const {
  if (!conn_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params) return std::nullopt;
  return *params;
}

asio::awaitable<std::optional<ConnectionError>> Connection::handshake() {
  auto self = shared_from_this();
  for (;;) {
    // A handshake that completed stays completed when the close follows in
    // the same batch (HANDSHAKE_DONE and a peer's immediate close): the
    // close is then the established connection's end, with its own code.
    if (handshake_done_) co_return std::nullopt;
    if (terminal_) co_return terminal_;
    co_await state_waiter_.wait();
  }
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto self = shared_from_this();
  while (!terminal_) co_await state_waiter_.wait();
  co_return *terminal_;
}

void Connection::after_handshake_done() {
  if (handshake_done_) return;
  if (tls_ && !tls_->check_negotiated(session_)) {
    tls_check_failed_ = true;
    return;
  }
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (certs) {
    CertificateList list;
    for (unsigned int i = 0; i < n; ++i) list.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    peer_certs_ = std::move(list);
  }
  handshake_done_ = true;
  state_ = State::Established;
  half_open_.release();
  refresh_max_datagram_size();
  state_waiter_.notify();
}

}  // namespace hq::quic

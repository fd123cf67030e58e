#include "quic/endpoint.h"

#include <gnutls/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "base/exhausted_memory.h"
#include "quic/clock.h"
#include "quic/datagram_arrivals.h"
#include "quic/free_heap_memory.h"
#include "quic/reserved_version.h"
#include "quic/stateless_reset_length.h"

namespace hq::quic {

namespace {

// One transmit pass holds at most this many full-sized packets.
constexpr std::size_t kTxPackets = 64;
constexpr std::size_t kTxPacketSize = 1500;
// Receive batches taken before the loop lets other work run.
constexpr int kReceiveRounds = 16;
// Turns the tasks a receive batch woke get before its writes (see receive_loop).
constexpr int kTurnsBeforeWrites = 3;
// Turns a datagram reader that fell behind gets before a batch goes on.
constexpr int kReaderTurns = 4;
// Packets of send_one kept while the socket is blocked (a close for each of
// many connections, say); beyond them they are lost as on a busy network.
constexpr std::size_t kHeldPacketsMax = 4096;

// Whether two datagrams come from one address to one connection ID, as the
// datagrams of one flight do.
bool same_destination(const RxDatagram& a, const RxDatagram& b) {
  if (a.from != b.from) return false;
  ngtcp2_version_cid va;
  ngtcp2_version_cid vb;
  if (ngtcp2_pkt_decode_version_cid(&va, a.data, a.len, kLocalCidLength) != 0 ||
      ngtcp2_pkt_decode_version_cid(&vb, b.data, b.len, kLocalCidLength) != 0)
    return true;
  return va.dcidlen == vb.dcidlen && std::memcmp(va.dcid, vb.dcid, va.dcidlen) == 0;
}

// A peer's address in the form the socket reports its datagrams from:
// IPv4 peers as plain IPv4, also on a dual-stack socket, so that the path a
// connection was made with matches the one its replies arrive on.
UdpAddress canonical_remote(const UdpAddress& remote) {
  if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
    return UdpAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()),
                      remote.port());
  }
  return remote;
}

}  // namespace

std::shared_ptr<Endpoint> Endpoint::create(asio::io_context& io, const UdpAddress& bind, bool dual_stack,
                                           std::shared_ptr<const ServerConfig> server, std::error_code& ec,
                                           std::shared_ptr<const EngineClock> clock) {
  auto ep = std::make_shared<Endpoint>(PrivateTag{}, io, std::move(server),
                                       clock ? std::move(clock) : EngineClock::system());
  ep->socket_ = UdpSocket::open(ep->strand_, bind, dual_stack, ec);
  if (ec || !ep->socket_) return nullptr;
  std::error_code lec;
  ep->local_ = ep->socket_->local_address(lec);
  if (lec) ep->local_ = bind;
  gnutls_rnd(GNUTLS_RND_KEY, ep->reset_secret_.data(), ep->reset_secret_.size());
  std::uint64_t table_key[2];
  gnutls_rnd(GNUTLS_RND_NONCE, table_key, sizeof table_key);
  ep->reset_tokens_ = ResetTokenTable(table_key[0], table_key[1]);
  // Any other fault ends the loop, whose connections are told (receive_loop's
  // Abandon).
  asio::co_spawn(ep->strand_, ep->receive_loop(), base::end_process_on_exhausted_memory);
  return ep;
}

Endpoint::Endpoint(PrivateTag, asio::io_context& io, std::shared_ptr<const ServerConfig> server,
                   std::shared_ptr<const EngineClock> clock)
    : strand_(asio::make_strand(io)),
      clock_(std::move(clock)),
      handshake_activity_(quic::handshake_activity(io)),
      datagram_arrivals_(quic::datagram_arrivals(io)),
      server_(std::move(server)),
      accept_waiter_(strand_),
      tx_buf_(kTxPackets * kTxPacketSize) {}

Endpoint::~Endpoint() = default;

UdpAddress Endpoint::local_address(std::error_code& ec) const {
  if (!socket_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return {};
  }
  return socket_->local_address(ec);
}

void Endpoint::set_default_client_config(std::shared_ptr<const ClientConfig> config) {
  std::lock_guard lock(client_config_mutex_);
  default_client_ = std::move(config);
}

Endpoint::ConnectOutcome Endpoint::connect(const UdpAddress& written_remote, const std::string& server_name,
                                           std::shared_ptr<const ClientConfig> config) {
  if (closing_) return {nullptr, "endpoint stopping"};
  const UdpAddress remote = canonical_remote(written_remote);
  if (remote.port() == 0 || remote.address().is_unspecified()) return {nullptr, "invalid remote address"};
  if (local_.address().is_v4() && remote.address().is_v6()) return {nullptr, "invalid remote address"};
  if (!config) {
    std::lock_guard lock(client_config_mutex_);
    config = default_client_;
  }
  if (!config) return {nullptr, "no default client config"};
  std::string error;
  auto conn = Connection::make_client(shared_from_this(), remote, server_name, config, error);
  if (!conn) return {nullptr, error};
  connections_.insert(conn);
  conn->schedule_write();
  return {conn, {}};
}

asio::awaitable<std::shared_ptr<Connection>> Endpoint::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closing_) co_return nullptr;
    if (!accept_queue_.empty()) {
      auto conn = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      co_return conn;
    }
    co_await accept_waiter_.wait();
  }
}

void Endpoint::close(std::uint64_t code, std::string reason) {
  asio::post(strand_,
             [self = shared_from_this(), code, reason = std::move(reason)] { self->do_close(code, reason); });
}

void Endpoint::do_close(std::uint64_t code, const std::string& reason) {
  if (closing_) return;
  closing_ = true;
  accept_waiter_.notify();
  accept_queue_.clear();
  std::vector<std::shared_ptr<Connection>> all(connections_.begin(), connections_.end());
  for (auto& c : all) c->close_on_strand(code, reason);
  tx_flush();
  maybe_finish_close();
}

void Endpoint::maybe_finish_close() {
  if (!closing_ || !connections_.empty() || socket_closed_) return;
  socket_closed_ = true;
  if (socket_) socket_->close();
}

void Endpoint::clock_moved() {
  asio::post(strand_, [self = shared_from_this()] {
    std::vector<std::shared_ptr<Connection>> all(self->connections_.begin(), self->connections_.end());
    for (auto& c : all) c->drive(Connection::Drive::Timer);
  });
}

void Endpoint::disable_offload() {
  if (socket_) socket_->disable_offload();
}

Endpoint::Stats Endpoint::stats() const {
  Stats s = stats_;
  s.half_open = half_open_->total();
  return s;
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  // If the executor goes away with this loop still pending, the frame is
  // destroyed without resuming: drop the connections then, so the
  // connection <-> endpoint references do not outlive the executor.
  // On a fault that ends the loop, the connections end as closed here, so
  // that nobody waits on them for good.
  struct Abandon {
    Endpoint* ep;
    int faults_before = std::uncaught_exceptions();
    ~Abandon() {
      const bool faulted = std::uncaught_exceptions() > faults_before;
      auto conns = std::move(ep->connections_);
      ep->by_cid_.clear();
      ep->reset_tokens_.clear();
      ep->accept_queue_.clear();
      ep->pending_writes_.clear();
      for (auto& c : conns) c->detach_from_endpoint(faulted);
    }
  } abandon{this};

  while (!socket_closed_) {
    auto ec = co_await socket_->wait_readable();
    if (socket_closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    for (int round = 0; round < kReceiveRounds && !socket_closed_; ++round) {
      std::error_code rec;
      const std::size_t n = socket_->receive(rx_, rec);
      if (n == 0) break;
      // Only a batch that begins with a datagram for one of our connections
      // is told: what strangers send wakes nobody. Told before the batch's
      // time is read, which ngtcp2 counts its acknowledgement delay from:
      // read first, the wake-up's system call used up much of that delay
      // (see docs/performance.md).
      if (const auto batch = rx_.datagrams(); !batch.empty() && for_a_connection(batch.front()))
        datagram_arrivals_.note();
      const auto ts = clock_->now();
      in_receive_batch_ = true;
      std::uint64_t answered_handshake_reads = handshake_reads_;
      const RxDatagram* previous = nullptr;
      const auto batch = rx_.datagrams();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const RxDatagram& d = batch[i];
        ++stats_.datagrams_in;
        datagrams_after_this_ = batch.size() - i - 1;
        // Handshake answers go out before the batch reads datagrams for
        // another connection: held to the batch's end, a burst of Initials
        // would have every client wait for the cryptography of all the
        // others. A connection's own datagrams in a row are read first, as a
        // flight often spans several and its answer needs all of them.
        if (handshake_reads_ != answered_handshake_reads && previous && !same_destination(*previous, d) &&
            !socket_closed_) {
          run_pending_writes();
          answered_handshake_reads = handshake_reads_;
        }
        previous = &d;
        on_datagram(d, ts);
        if (datagram_backlog_) {
          // A batch of GRO trains holds far more than a connection's
          // datagram buffer: its reader takes what piled up before the
          // batch goes on, or the buffer drops what was already received.
          const auto behind = std::move(datagram_backlog_);  // leaves it empty
          for (int turn = 0; turn < kReaderTurns && behind->datagrams_piling_up() && !socket_closed_; ++turn)
            co_await asio::post(strand_, asio::use_awaitable);
          if (socket_closed_) break;
        }
      }
      in_receive_batch_ = false;
      datagrams_after_this_ = 0;
      if (socket_closed_) break;
      // The tasks this batch woke get a few turns before its acknowledgements
      // go out, so that a send system call does not delay the event a host
      // waits for (a task's resumption takes several hops; the rtt figure of
      // bench/bench_ab.sh shows it). Handshake answers still due go first:
      // they are what the peer is waiting for.
      const bool handshake_answers_due = handshake_reads_ != answered_handshake_reads;
      for (int turn = 0; turn < kTurnsBeforeWrites && !handshake_answers_due && !socket_closed_; ++turn)
        co_await asio::post(strand_, asio::use_awaitable);
      if (socket_closed_) break;
      run_pending_writes();
    }
  }
}

void Endpoint::on_datagram(const RxDatagram& d, ngtcp2_tstamp ts) {
  if (d.len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kLocalCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && !closing_ && d.len >= 1200) send_version_negotiation(d, vc);
    return;
  }
  // ngtcp2 leaves the CID lengths of a version-0 long header unchecked.
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) {
    ++stats_.dropped_in;
    return;
  }
  auto it = by_cid_.find(ConnectionId(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    auto conn = it->second;  // the connection may unregister itself
    conn->on_datagram(d, ts);
    return;
  }
  handle_unknown(d, vc, ts);
}

bool Endpoint::for_a_connection(const RxDatagram& d) const {
  ngtcp2_version_cid vc;
  if (d.len == 0 || ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kLocalCidLength) != 0 ||
      vc.dcidlen > NGTCP2_MAX_CIDLEN)
    return false;
  return by_cid_.find(ConnectionId(vc.dcid, vc.dcidlen)) != by_cid_.end();
}

void Endpoint::handle_unknown(const RxDatagram& d, const ngtcp2_version_cid& vc, ngtcp2_tstamp ts) {
  if ((d.data[0] & 0x80) != 0) {
    accept_initial(d, ts);
    return;
  }
  // A short header for no connection of ours: either a stateless reset sent
  // to one of our connections by its peer, which ends in a token that peer
  // gave us, or a packet for a connection we forgot, which we answer with a
  // reset.
  if (Connection* owner = reset_tokens_.find(d.data, d.len)) {
    auto conn = owner->shared_from_this();  // the reset may end it
    conn->read_stateless_reset(d, ts);
    return;
  }
  send_stateless_reset(d, vc, ts);
}

void Endpoint::send_version_negotiation(const RxDatagram& d, const ngtcp2_version_cid& vc) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused_random = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused_random, 1);
  std::uint32_t grease = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &grease, sizeof grease);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1, reserved_version(grease, vc.version)};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused_random, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 2);
  if (n <= 0) return;
  ++stats_.version_negotiations;
  send_one(buf, static_cast<std::size_t>(n), d.from);
}

void Endpoint::send_stateless_reset(const RxDatagram& d, const ngtcp2_version_cid& vc, ngtcp2_tstamp ts) {
  if (vc.dcidlen != kLocalCidLength || stateless_reset_length(d.len, 0) == 0) return;
  if (!reset_budget_.take(ts)) {
    ++stats_.stateless_resets_limited;
    return;
  }
  std::uint32_t random = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &random, sizeof random);
  const std::size_t len = stateless_reset_length(d.len, random);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  stateless_reset_token(ConnectionId(vc.dcid, vc.dcidlen), token);
  // ngtcp2 writes the random bytes (the first becomes the header byte) and
  // then the token.
  std::uint8_t rand[kMaxStatelessResetLength];
  const std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  std::uint8_t buf[kMaxStatelessResetLength];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (n <= 0) return;
  ++stats_.stateless_resets_sent;
  send_one(buf, static_cast<std::size_t>(n), d.from);
}

void Endpoint::register_cid(const ConnectionId& cid, const std::shared_ptr<Connection>& conn) {
  by_cid_[cid] = conn;
}

void Endpoint::unregister_cid(const ConnectionId& cid) { by_cid_.erase(cid); }

void Endpoint::remove_connection(Connection& conn) {
  connections_.erase(conn.shared_from_this());
  // The last of a burst of attempts that needed Retry is gone: the memory
  // they left free goes back to the system.
  if (half_open_->total() == 0 && half_open_->take_peak() >= limits_.retry_above) free_heap_memory();
  maybe_finish_close();
}

void Endpoint::stateless_reset_token(const ConnectionId& cid, std::uint8_t* token) const {
  std::uint8_t mac[32];
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, reset_secret_.data(), reset_secret_.size(), cid.data, cid.len, mac);
  std::memcpy(token, mac, NGTCP2_STATELESS_RESET_TOKENLEN);
}

std::uint8_t* Endpoint::tx_reserve(std::size_t need) {
  if (tx_blocked_ || tx_used_ + need > tx_buf_.size()) return nullptr;
  return tx_buf_.data() + tx_used_;
}

void Endpoint::tx_commit(std::size_t len, const UdpAddress& to) {
  const std::uint8_t* p = tx_buf_.data() + tx_used_;
  tx_used_ += len;
  if (train_open_ && !tx_trains_.empty()) {
    auto& t = tx_trains_.back();
    if (t.data + t.len == p && len <= t.segment_size && t.to == to) {
      t.len += len;
      if (len < t.segment_size) train_open_ = false;
      return;
    }
  }
  tx_trains_.push_back(TxTrain{p, len, len, to});
  train_open_ = true;
}

bool Endpoint::tx_flush() {
  while (!tx_trains_.empty()) {
    std::error_code ec;
    const std::size_t sent = socket_closed_ ? tx_trains_.size() : socket_->send(tx_trains_, ec);
    ++stats_.send_calls;
    for (std::size_t i = 0; i < sent; ++i) {
      stats_.datagrams_out +=
          (tx_trains_[i].len + tx_trains_[i].segment_size - 1) / tx_trains_[i].segment_size;
    }
    tx_trains_.erase(tx_trains_.begin(), tx_trains_.begin() + static_cast<std::ptrdiff_t>(sent));
    if (tx_trains_.empty()) break;
    if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again) {
      train_open_ = false;
      if (!tx_blocked_) {
        tx_blocked_ = true;
        asio::co_spawn(strand_, writable_loop(), [](std::exception_ptr) {});
      }
      return false;
    }
    // Any other error loses this train, as the network could have.
    tx_trains_.erase(tx_trains_.begin());
  }
  tx_used_ = 0;
  train_open_ = false;
  return true;
}

asio::awaitable<void> Endpoint::writable_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto ec = co_await socket_->wait_writable();
    if (socket_closed_ || ec == asio::error::operation_aborted) {
      tx_blocked_ = false;
      tx_trains_.clear();
      tx_used_ = 0;
      held_packets_.clear();
      co_return;
    }
    tx_blocked_ = false;
    if (tx_flush()) break;
    // tx_flush() started another loop while blocked again.
    co_return;
  }
  // Blocked again part way, send_one holds the rest once more.
  for (auto& held : std::exchange(held_packets_, {})) send_one(held.bytes.data(), held.bytes.size(), held.to);
  run_pending_writes();
}

void Endpoint::send_one(const std::uint8_t* data, std::size_t len, const UdpAddress& to) {
  std::uint8_t* buf = tx_reserve(len);
  if (!buf && !tx_blocked_ && tx_flush()) buf = tx_reserve(len);
  if (!buf) {
    if (tx_blocked_ && held_packets_.size() < kHeldPacketsMax)
      held_packets_.push_back(HeldPacket{std::vector<std::uint8_t>(data, data + len), to});
    return;
  }
  std::memcpy(buf, data, len);
  train_open_ = false;
  tx_commit(len, to);
  train_open_ = false;
  if (!in_receive_batch_) tx_flush();
}

void Endpoint::flush_unbatched() {
  if (may_send_now()) tx_flush();
}

void Endpoint::queue_write(std::shared_ptr<Connection> conn) {
  pending_writes_.push_back(std::move(conn));
  if (!in_receive_batch_ && !pending_posted_ && !tx_blocked_) {
    pending_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->pending_posted_ = false;
      self->run_pending_writes();
    });
  }
}

void Endpoint::run_pending_writes() {
  // One round over the connections that asked to write; a connection that
  // used up its budget asks again and gets the next round, after received
  // packets had their turn.
  auto list = std::move(pending_writes_);
  pending_writes_.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (tx_blocked_) {
      for (std::size_t j = i; j < list.size(); ++j) pending_writes_.push_back(std::move(list[j]));
      break;
    }
    list[i]->drive(Connection::Drive::WriteRound);
  }
  if (!tx_blocked_) tx_flush();
  // A server's flight whose ServerHello has just gone out follows it.
  bool wrote_more = false;
  for (const auto& conn : list)
    if (conn && conn->drive(Connection::Drive::ServerFlight)) wrote_more = true;
  if (wrote_more && !tx_blocked_) tx_flush();
  // Moved-from entries wait for the socket and did not write.
  for (const auto& conn : list)
    if (conn) conn->drive(Connection::Drive::AfterFlush);
  if (!pending_writes_.empty() && !tx_blocked_ && !pending_posted_) {
    pending_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->pending_posted_ = false;
      self->run_pending_writes();
    });
  }
}

}  // namespace hq::quic

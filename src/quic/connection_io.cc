// Packet input and the closing and draining states of a connection.
#include <gnutls/gnutls.h>
#include <algorithm>

#include "quic/clock.h"
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

namespace {

ConnectionError peer_close_reason(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  ConnectionError e;
  e.code = ccerr.error_code;
  e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      e.kind = ConnectionError::Kind::ApplicationClosed;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      e.kind = ConnectionError::Kind::VersionMismatch;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      e.kind = ConnectionError::Kind::TimedOut;
      break;
    default:
      e.kind = ConnectionError::Kind::ConnectionClosed;
      break;
  }
  return e;
}

// The most of a reason that goes on the wire. It always fits a
// CONNECTION_CLOSE packet (a 1-RTT packet of the minimum 1200 bytes with a
// 20-byte connection ID), and a receiving ngtcp2 keeps no more: cut there
// by the peer, a character would be split.
constexpr std::size_t kWireReasonMax = 1024;

// Before the handshake is confirmed a transport close goes out twice in one
// datagram, in a Handshake packet and a 1-RTT packet (RFC 9000 section
// 10.2.3), each with the reason; ngtcp2 drops the 1-RTT copy when both do
// not fit, and a server past its handshake reads only that one. Each copy
// gets a little under half of the minimum datagram then.
constexpr std::size_t kUnconfirmedWireReasonMax = 480;

// The longest prefix of `reason` within `limit` bytes that does not end
// inside a UTF-8 sequence. Bytes that cannot be one (more than three
// continuation bytes in a row) are cut where the limit falls.
std::size_t utf8_prefix_length(const std::uint8_t* reason, std::size_t len, std::size_t limit) {
  if (len <= limit) return len;
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && (reason[cut] & 0xC0) == 0x80) --cut;
  return (reason[cut] & 0xC0) == 0x80 ? limit : cut;
}

// RFC 9000 section 10.2: closing and draining last three times the PTO.
ngtcp2_tstamp closing_deadline(ngtcp2_conn* conn, ngtcp2_tstamp now) {
  return now + 3 * ngtcp2_conn_get_pto(conn);
}

// Times the close goes out again unasked, after an eighth of the PTO (at
// most 10 ms) and then doubling gaps: the last one is due after 15/8 of the
// PTO and 150 ms at most, inside the closing period and the time a closing
// runtime gives its transport.
constexpr int kCloseRepeats = 4;
constexpr ngtcp2_duration kCloseRepeatGapMax = 10 * NGTCP2_MILLISECONDS;

}  // namespace

void Connection::on_datagram(const RxDatagram& d, ngtcp2_tstamp ts) {
  stats_.count_received(d.len);
  switch (state_) {
    case State::Closing:
      resend_close_packet();
      return;
    case State::Draining:
    case State::Closed:
      return;
    default:
      break;
  }
  const bool handshaking = state_ == State::Handshaking;
  const int rv = read_packet(d, ts);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  if (server_hello_ == ServerHello::Held && !release_server_hello()) return;
  if (handshaking) {
    handshake_activity_.note_step();
    // The peer waits for the answer, a client's Finished included.
    if (endpoint_) endpoint_->note_handshake_read();
  }
  if (tls_check_failed_ && !terminal_) {
    // The peer completed a handshake we cannot use (no ALPN of ours).
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL,
                                                                nullptr, 0);
    close_with(ccerr, ConnectionError{ConnectionError::Kind::TransportError,
                                      NGTCP2_CRYPTO_ERROR | GNUTLS_A_NO_APPLICATION_PROTOCOL,
                                      "the cryptographic handshake failed: no application protocol"});
    return;
  }
  schedule_write();
}

int Connection::read_packet(const RxDatagram& d, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  ngtcp2_sockaddr_union from;
  auto p = path_from(d.from, from);
  ConnectionTimer::PacketRead reading(timer_);
  return ngtcp2_conn_read_pkt(conn_, &p, &pi, d.data, d.len, ts);
}

void Connection::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ConnectionError e = got_stateless_reset_ ? ConnectionError{ConnectionError::Kind::Reset, 0, {}}
                                               : peer_close_reason(conn_);
      enter_draining(std::move(e));
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_terminal(ConnectionError{ConnectionError::Kind::VersionMismatch, 0, {}});
      finalize();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_terminal(ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_PROTOCOL_VIOLATION,
                                   "connection dropped"});
      finalize();
      return;
    case NGTCP2_ERR_CRYPTO: {
      auto alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      close_with(ccerr, ConnectionError{ConnectionError::Kind::TransportError, ccerr.error_code,
                                        std::string("the cryptographic handshake failed: alert ") +
                                            std::to_string(alert) + " (" + (name ? name : "unknown") + ")"});
      return;
    }
    default:
      handle_fatal(rv);
  }
}

void Connection::handle_fatal(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr, ConnectionError{ConnectionError::Kind::TransportError, ccerr.error_code,
                                    ngtcp2_strerror(liberr)});
}

void Connection::close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError local_reason) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  set_terminal(std::move(local_reason));
  if (!endpoint_ || !conn_) {
    finalize();
    return;
  }
  auto ts = now();
  std::vector<std::uint8_t> buf(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto write_close = [&](const ngtcp2_connection_close_error& e) {
    return ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &e, ts);
  };
  ngtcp2_connection_close_error on_wire = ccerr;
  const bool twice = !handshake_confirmed_ && ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;
  on_wire.reasonlen =
      utf8_prefix_length(ccerr.reason, ccerr.reasonlen, twice ? kUnconfirmedWireReasonMax : kWireReasonMax);
  auto n = write_close(on_wire);
  if (n == NGTCP2_ERR_NOBUF && on_wire.reasonlen > 0) {
    // ngtcp2 writes nothing when the reason does not fit the packet, and
    // the peer would learn of the close only by its idle time-out: the
    // peer gets the close without a reason instead.
    on_wire.reasonlen = 0;
    n = write_close(on_wire);
  }
  if (n <= 0) {
    // Nothing was ever sent to the peer, or the state does not allow a
    // close: there is nobody to tell.
    finalize();
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  close_packet_ = std::move(buf);
  endpoint_->send_one(close_packet_.data(), close_packet_.size(), remote_);
  state_ = State::Closing;
  close_deadline_ = closing_deadline(conn_, ts);
  close_repeat_gap_ =
      std::clamp<ngtcp2_duration>(ngtcp2_conn_get_pto(conn_) / 8, NGTCP2_MILLISECONDS, kCloseRepeatGapMax);
  close_repeat_at_ = ts + close_repeat_gap_;
  drive(Drive::Deadline);
}

void Connection::repeat_close(ngtcp2_tstamp ts) {
  // Nothing acknowledges a close, and a peer whose socket dropped it (a
  // burst of packets at a busy host) would only time out: it goes out again
  // a few times (send_one keeps it while our socket is blocked).
  if (endpoint_ && !close_packet_.empty())
    endpoint_->send_one(close_packet_.data(), close_packet_.size(), remote_);
  close_repeat_gap_ *= 2;
  close_repeat_at_ = ++close_repeats_ < kCloseRepeats ? ts + close_repeat_gap_ : UINT64_MAX;
}

void Connection::resend_close_packet() {
  // Answer late packets with the close again, backing off exponentially so a
  // flood cannot turn us into an amplifier.
  ++close_resends_;
  if ((close_resends_ & (close_resends_ - 1)) != 0) return;
  if (endpoint_ && !close_packet_.empty())
    endpoint_->send_one(close_packet_.data(), close_packet_.size(), remote_);
}

void Connection::enter_draining(ConnectionError reason) {
  set_terminal(std::move(reason));
  if (state_ == State::Closed) return;
  state_ = State::Draining;
  close_deadline_ = closing_deadline(conn_, now());
  drive(Drive::Deadline);
}

void Connection::set_terminal(ConnectionError reason) {
  if (terminal_) return;
  terminal_ = reason;
  {
    std::lock_guard lock(dgrams_.mutex);
    dgrams_.terminal = std::move(reason);
    dgrams_.out.clear();
  }
  std::vector<std::vector<std::uint8_t>>().swap(dgrams_.sending);
  dgrams_.sent = 0;
  state_waiter_.notify();
  dgrams_.waiter.notify();
  for (auto& [id, s] : streams_) {
    s->send_waiter.notify();
    s->recv_waiter.notify();
  }
}

void Connection::finalize() {
  if (state_ == State::Closed) return;
  if (!terminal_) set_terminal(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, {}});
  state_ = State::Closed;
  timer_.wait.cancel();
  timer_.armed_for = UINT64_MAX;
  send_queue_.clear();
  half_open_.release();
  if (endpoint_) {
    forget_peer_reset_tokens();
    for (auto& id : cids_) endpoint_->unregister_cid(id);
    if (original_dcid_.len) endpoint_->unregister_cid(original_dcid_);
    cids_.clear();
    auto ep = std::move(endpoint_);
    ep->remove_connection(*this);
  }
}

}  // namespace hq::quic

// The driver of a connection: the one entry through which anything writes
// the connection's packets or moves its timer. A turn reads the clock, lets
// ngtcp2 act on what is due, writes what congestion control and pacing
// allow, and arms the timer once.
#include <algorithm>

#include "quic/clock.h"
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

bool Connection::drive(Drive why) {
  if (why == Drive::WriteRound) write_.queued = false;
  if (state_ == State::Closed || !conn_) return false;
  switch (why) {
    case Drive::Deadline:
      arm_timer();
      return false;
    case Drive::AfterFlush:
      arm_timer_left_for_flush();
      return false;
    case Drive::SendNow:
      // A write round is queued behind the worker's other work, often a
      // stream's set-up or teardown of ten microseconds and more; a
      // connection with nothing in flight is in a request/response exchange,
      // where that delay is the peer's. A busy connection keeps its
      // batching; the queued round still comes and finds little or nothing.
      if (!write_.queued || state_ != State::Established || !endpoint_ || !endpoint_->may_send_now() ||
          bytes_in_flight() != 0)
        return false;
      break;
    case Drive::ServerFlight: {
      const std::optional<bool> resumed = resume_server_flight();
      if (!resumed) return false;
      // A failed handshake closed the connection, whose close may wait.
      if (!*resumed) return true;
      break;
    }
    case Drive::WriteRound:
    case Drive::Timer:
      break;
  }
  // After the handshake step above, which may have signed: the packets
  // carry the time they leave, which ngtcp2 takes its round-trip samples
  // from (tens of microseconds on loopback). For the same reason the time is
  // read again once ngtcp2 has acted on what was due.
  ngtcp2_tstamp ts = now();
  if (why == Drive::Timer) {
    if (!handle_due(ts)) return false;
    ts = now();
  }
  switch (write_pass(ts)) {
    case ArmTimer::No:
      break;
    case ArmTimer::Now:
      arm_timer();
      break;
    case ArmTimer::AfterFlush:
      timer_.after_flush = true;
      break;
  }
  switch (why) {
    case Drive::Timer:
    case Drive::SendNow:
      // Outside a receive batch nobody else sends what the write produced.
      if (endpoint_) endpoint_->flush_unbatched();
      arm_timer_left_for_flush();
      return false;
    case Drive::ServerFlight:
      return true;
    default:
      return false;
  }
}

void Connection::schedule_write() {
  if (write_.queued || !endpoint_ || (state_ != State::Handshaking && state_ != State::Established)) return;
  write_.queued = true;
  endpoint_->queue_write(shared_from_this());
}

bool Connection::handle_due(ngtcp2_tstamp ts) {
  if (state_ == State::Closing || state_ == State::Draining) {
    if (ts >= close_deadline_) {
      finalize();
      return false;
    }
    if (state_ == State::Closing && ts >= close_repeat_at_) repeat_close(ts);
    arm_timer();
    return false;
  }
  if (credit_deadline_ <= ts) flush_stream_credit();
  return handle_expiry(ts);
}

bool Connection::handle_expiry(ngtcp2_tstamp ts) {
  const std::size_t ptos = probe_timeouts_in_a_row(conn_);
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  stats_.count_probe_timeouts(ptos, probe_timeouts_in_a_row(conn_));
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // A silent close: the peer is gone, so nothing is sent.
    set_terminal(ConnectionError{ConnectionError::Kind::TimedOut, 0, {}});
    finalize();
    return false;
  }
  if (rv != 0) {
    handle_fatal(rv);
    return false;
  }
  return true;
}

void Connection::arm_timer() {
  if (state_ == State::Closed || !conn_) return;
  const bool closing = state_ == State::Closing || state_ == State::Draining;
  ngtcp2_tstamp expiry = closing ? std::min(close_deadline_, close_repeat_at_)
                                 : std::min(ngtcp2_conn_get_expiry(conn_), credit_deadline_);
  // Inside ngtcp2's read (a stream callback that holds credit back gets
  // here) its expiry must not be handled: the timer armed below fires once
  // the read is over.
  if (expiry != UINT64_MAX && !closing && !timer_.expiring_inline && !timer_.reading_packet) {
    // Read again: the write before took its time, and the pacing instant of
    // its last packet may have come meanwhile.
    const ngtcp2_tstamp ts = now();
    if (expiry <= ts) {
      // Already due, mostly the pacing instant of the packet just written: a
      // timer would fire at once, through the reactor and a timerfd re-arm.
      timer_.expiring_inline = true;
      if (credit_deadline_ <= ts) flush_stream_credit();
      const bool alive = handle_expiry(ts);
      timer_.expiring_inline = false;
      if (!alive) return;
      schedule_write();
      expiry = std::min(ngtcp2_conn_get_expiry(conn_), credit_deadline_);
    }
  }
  // ngtcp2's expiry moves with almost every packet. Re-arming costs a
  // system call, so a timer that is already set for an earlier moment stays:
  // firing early only means checking the expiry once more.
  if (timer_.armed_for != UINT64_MAX && timer_.armed_for <= expiry) return;
  if (expiry == UINT64_MAX) return;
  timer_.armed_for = expiry;
  timer_.wait.expires_at(clock_->steady_at(expiry));
  timer_.wait.async_wait([self = shared_from_this(), expiry](const asio::error_code& ec) {
    if (ec || self->timer_.armed_for != expiry) return;
    self->timer_.armed_for = UINT64_MAX;
    self->drive(Drive::Timer);
  });
}

void Connection::arm_timer_left_for_flush() {
  if (!timer_.after_flush) return;
  timer_.after_flush = false;
  arm_timer();
}

}  // namespace hq::quic

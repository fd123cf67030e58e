// Streams of a connection: opening and accepting, the send buffer kept until
// acknowledged, the receive buffer drained by the application, and flow
// control credit handed back as it reads.
#include <algorithm>
#include <cstring>

#include "base/recycled_buffers.h"
#include "quic/clock.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/stream_window.h"

namespace hq::quic {

namespace {

// How long ended peer streams may wait for data to hand their credit back
// with; the peer may be waiting for it.
constexpr ngtcp2_duration kCreditHoldTime = NGTCP2_MILLISECONDS;

ConnectionError local_error(const char* text) {
  return ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR, text};
}

}  // namespace

std::shared_ptr<StreamState> Connection::add_stream(std::int64_t id, bool has_send, bool has_recv) {
  auto s = std::make_shared<StreamState>(id, has_send, has_recv, strand_);
  streams_[id] = s;
  // The rest of the receive window beyond the announced part; ngtcp2 sends
  // it with the next packet.
  if (has_recv && conn_)
    ngtcp2_conn_extend_max_stream_offset(conn_, id, stream_window_raise(config_->stream_receive_window));
  return s;
}

void Connection::peer_stream_ended(std::int64_t id, StreamState* s) {
  if (!s) {
    return_stream_credit(id, nullptr);
    return;
  }
  s->credit_due = true;
  return_credit_if_released(*s);
}

void Connection::return_credit_if_released(StreamState& s) {
  if (!s.credit_due || s.credit_returned || (!s.recv_released && !s.recv_stopped)) return;
  if (!conn_ || state_ == State::Closed) return;
  return_stream_credit(s.id, &s);
}

void Connection::return_stream_credit(std::int64_t id, StreamState* s) {
  if (s) {
    if (s->credit_returned) return;
    s->credit_returned = true;
    // ngtcp2 0.12 never closes a peer's unidirectional stream: with its
    // reader gone and its credit back nothing more is due on it, so its
    // record goes now. Late frames for it find none, as after a close.
    if (!s->has_send) streams_.erase(id);
  }
  // ngtcp2 leaves MAX_STREAMS to the application.
  const bool bidi = ngtcp2_is_bidi_stream(id);
  if (const std::uint64_t grant = (bidi ? bidi_credit_ : uni_credit_).freed(); grant > 0) {
    if (bidi)
      ngtcp2_conn_extend_max_streams_bidi(conn_, grant);
    else
      ngtcp2_conn_extend_max_streams_uni(conn_, grant);
    // The deadline stands only while something is held back.
    if (bidi_credit_.held() == 0 && uni_credit_.held() == 0) credit_deadline_ = UINT64_MAX;
    schedule_write();
    return;
  }
  if (credit_deadline_ == UINT64_MAX) {
    credit_deadline_ = now() + kCreditHoldTime;
    drive(Drive::Deadline);
  }
}

void Connection::flush_stream_credit() {
  credit_deadline_ = UINT64_MAX;
  if (const std::uint64_t grant = bidi_credit_.take_held(); grant > 0)
    ngtcp2_conn_extend_max_streams_bidi(conn_, grant);
  if (const std::uint64_t grant = uni_credit_.take_held(); grant > 0)
    ngtcp2_conn_extend_max_streams_uni(conn_, grant);
}

StreamState* Connection::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> Connection::stream_record(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::queue_for_send(StreamState& s) {
  if (!s.in_send_queue && s.has_unsent()) {
    s.in_send_queue = true;
    send_queue_.push_back(s.id);
  }
  schedule_write();
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto self = shared_from_this();
  for (;;) {
    if (terminal_) co_return *terminal_;
    if (handshake_done_) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = add_stream(id, true, true);
        co_return BiStream{SendStream(self, st), RecvStream(self, st)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return local_error(ngtcp2_strerror(rv));
    }
    co_await state_waiter_.wait();
  }
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto self = shared_from_this();
  for (;;) {
    if (terminal_) co_return *terminal_;
    if (handshake_done_) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == 0) co_return SendStream(self, add_stream(id, true, false));
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return local_error(ngtcp2_strerror(rv));
    }
    co_await state_waiter_.wait();
  }
}

std::optional<Result<BiStream>> Connection::take_incoming_bidi() {
  if (terminal_) return Result<BiStream>(*terminal_);
  if (incoming_bidi_.empty()) return std::nullopt;
  auto s = std::move(incoming_bidi_.front());
  incoming_bidi_.pop_front();
  auto self = shared_from_this();
  return Result<BiStream>(BiStream{SendStream(self, s), RecvStream(self, s)});
}

std::optional<Result<RecvStream>> Connection::take_incoming_uni() {
  if (terminal_) return Result<RecvStream>(*terminal_);
  if (incoming_uni_.empty()) return std::nullopt;
  auto s = std::move(incoming_uni_.front());
  incoming_uni_.pop_front();
  return Result<RecvStream>(RecvStream(shared_from_this(), s));
}

template <class Stream>
asio::awaitable<std::optional<Result<Stream>>> Connection::next_incoming(
    std::optional<Result<Stream>> (Connection::*take)(), bool* interrupted) {
  auto self = shared_from_this();
  for (;;) {
    if (interrupted && std::exchange(*interrupted, false)) co_return std::nullopt;
    if (auto taken = (this->*take)()) co_return taken;
    co_await state_waiter_.wait();
  }
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto next = next_incoming(&Connection::take_incoming_bidi, nullptr);
  co_return std::move(*co_await std::move(next));
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto next = next_incoming(&Connection::take_incoming_uni, nullptr);
  co_return std::move(*co_await std::move(next));
}

asio::awaitable<std::optional<Result<BiStream>>> Connection::accept_bi_unless_interrupted() {
  return next_incoming(&Connection::take_incoming_bidi, &accept_interrupted_[0]);
}

asio::awaitable<std::optional<Result<RecvStream>>> Connection::accept_uni_unless_interrupted() {
  return next_incoming(&Connection::take_incoming_uni, &accept_interrupted_[1]);
}

void Connection::interrupt_accept(bool unidirectional) {
  accept_interrupted_[unidirectional ? 1 : 0] = true;
  state_waiter_.notify();
}

asio::awaitable<WriteResult> Connection::stream_write(std::shared_ptr<StreamState> s,
                                                      std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                                      std::size_t offset) {
  auto self = shared_from_this();
  for (;;) {
    if (terminal_) co_return WriteResult{0, WriteError{WriteError::Kind::ConnectionLost, 0, *terminal_}};
    if (s->peer_stop_code)
      co_return WriteResult{0, WriteError{WriteError::Kind::Stopped, *s->peer_stop_code, {}}};
    if (s->fin_requested || s->send_reset || s->peer_stopped || s->closed) {
      co_return WriteResult{0, WriteError{WriteError::Kind::ClosedStream, 0, {}}};
    }
    const std::size_t remaining = buffer->size() > offset ? buffer->size() - offset : 0;
    if (remaining == 0) co_return WriteResult{};
    // Accept what the peer's stream window and our send window allow.
    const std::uint64_t peer_limit = s->sent_offset + ngtcp2_conn_get_max_stream_data_left(conn_, s->id);
    const std::uint64_t by_stream = peer_limit > s->written_offset ? peer_limit - s->written_offset : 0;
    const std::uint64_t by_conn =
        config_->send_window > conn_buffered_ ? config_->send_window - conn_buffered_ : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining, by_stream, by_conn}));
    if (n > 0) {
      s->chunks.push_back(SendChunk{buffer, buffer->data() + offset, n});
      s->written_offset += n;
      conn_buffered_ += n;
      queue_for_send(*s);
      co_return WriteResult{n, std::nullopt};
    }
    if (by_conn == 0) send_window_blocked_ = true;
    co_await s->send_waiter.wait();
  }
}

void Connection::on_stream_acked(StreamState& s, std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t end = offset + len;
  if (end > s.acked_offset) {
    conn_buffered_ -= std::min(conn_buffered_, end - s.acked_offset);
    s.acked_offset = end;
  }
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().len <= s.acked_offset && s.unsent_chunk > 0) {
    s.chunks_base += s.chunks.front().len;
    s.chunks.pop_front();
    --s.unsent_chunk;
  }
  if (s.fin_sent && s.acked_offset == s.written_offset) s.fin_acked = true;
  s.send_waiter.notify();
  // Streams held back by the connection's send window may go on now.
  if (send_window_blocked_ && conn_buffered_ < config_->send_window) {
    send_window_blocked_ = false;
    for (auto& [id, other] : streams_) {
      if (other.get() != &s) other->send_waiter.notify();
    }
  }
}

void Connection::stream_finish(StreamState& s) {
  if (s.fin_requested || s.send_reset || s.closed || state_ == State::Closed) return;
  s.fin_requested = true;
  queue_for_send(s);
}

void Connection::stream_reset(StreamState& s, std::uint64_t code) {
  if (s.send_reset || s.closed || !conn_ || state_ == State::Closed) return;
  s.send_reset = true;
  // ngtcp2 stops retransmitting; the buffered bytes are released when it
  // forgets the stream.
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  s.send_waiter.notify();
  schedule_write();
}

void Connection::stream_stop(StreamState& s, std::uint64_t code) {
  if (s.recv_stopped) return;
  s.recv_stopped = true;
  // A stream the transport already forgot (the peer's stop can close it
  // first) or a closed connection has nothing to tell the peer, but the
  // reader lets go of the stream all the same.
  const bool transport_has_it = !s.closed && conn_ && state_ != State::Closed;
  if (transport_has_it && !s.recv_end_read && !s.peer_reset_code)
    ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  s.recv_chunks.clear();
  s.recv_buffered = 0;
  s.recv_waiter.notify();
  // Of a peer's unidirectional stream ngtcp2 0.12 reports nothing after a
  // stop: it delivers no more data, never closes such a stream, and drops
  // the STOP_SENDING once it knows where the stream ends (so no reset comes
  // back). Its credit is due now.
  if (!s.has_send) s.credit_due = true;
  return_credit_if_released(s);
  if (transport_has_it) schedule_write();
}

asio::awaitable<StoppedResult> Connection::stream_stopped(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  for (;;) {
    if (s->peer_stop_code) co_return StoppedResult{StoppedResult::Kind::Stopped, *s->peer_stop_code};
    if (s->fin_acked) co_return StoppedResult{StoppedResult::Kind::Finished, 0};
    // A peer's stop seen before its code is known waits for the stream to close.
    if (terminal_ || s->send_reset || s->closed) co_return StoppedResult{StoppedResult::Kind::Error, 0};
    co_await s->send_waiter.wait();
  }
}

std::optional<ReadResult> Connection::try_stream_read(StreamState& s, std::size_t max) {
  if (s.recv_buffered > 0 && max > 0) {
    ReadResult r;
    r.kind = ReadResult::Kind::Data;
    auto& front = s.recv_chunks.front();
    if (s.recv_front_offset == 0 && front.size() <= max && front.size() * 4 >= front.capacity()) {
      // Hand over the whole chunk without copying.
      r.data = std::move(front);
      s.recv_chunks.pop_front();
    } else {
      r.data.reserve(std::min(max, s.recv_buffered));
      while (!s.recv_chunks.empty() && r.data.size() < max) {
        auto& c = s.recv_chunks.front();
        std::size_t take = std::min(c.size() - s.recv_front_offset, max - r.data.size());
        r.data.insert(r.data.end(), c.begin() + static_cast<std::ptrdiff_t>(s.recv_front_offset),
                      c.begin() + static_cast<std::ptrdiff_t>(s.recv_front_offset + take));
        s.recv_front_offset += take;
        if (s.recv_front_offset == c.size()) {
          base::recycle_buffer(std::move(c));
          s.recv_chunks.pop_front();
          s.recv_front_offset = 0;
        }
      }
    }
    s.recv_buffered -= r.data.size();
    if (conn_ && state_ != State::Closed) {
      // A stream ngtcp2 already forgot still returns connection credit.
      if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, r.data.size());
      ngtcp2_conn_extend_max_offset(conn_, r.data.size());
      schedule_write();
    }
    return r;
  }
  if (s.peer_reset_code) return ReadResult{ReadResult::Kind::Reset, {}, *s.peer_reset_code, {}};
  if (s.fin_received) {
    s.recv_end_read = true;
    return ReadResult{ReadResult::Kind::End, {}, 0, {}};
  }
  if (terminal_) return ReadResult{ReadResult::Kind::Error, {}, 0, *terminal_};
  if (s.recv_stopped || s.closed) return ReadResult{ReadResult::Kind::Error, {}, 0, {}};
  return std::nullopt;
}

asio::awaitable<ReadResult> Connection::stream_read(std::shared_ptr<StreamState> s, std::size_t max) {
  auto self = shared_from_this();
  for (;;) {
    if (auto r = try_stream_read(*s, max)) co_return std::move(*r);
    co_await s->recv_waiter.wait();
  }
}

asio::awaitable<std::optional<ReadResult>> Connection::stream_read_unless_interrupted(
    std::shared_ptr<StreamState> s, std::size_t max) {
  auto self = shared_from_this();
  for (;;) {
    if (std::exchange(s->recv_interrupted, false)) co_return std::nullopt;
    if (auto r = try_stream_read(*s, max)) co_return r;
    co_await s->recv_waiter.wait();
  }
}

void Connection::interrupt_read(StreamState& s) {
  s.recv_interrupted = true;
  s.recv_waiter.notify();
}

void Connection::release_send_half(StreamState& s) {
  if (!s.fin_requested && !s.send_reset) stream_finish(s);
}

void Connection::release_recv_half(StreamState& s) {
  if (!s.recv_end_read && !s.peer_reset_code && !s.recv_stopped) stream_stop(s, 0);
  s.recv_released = true;
  return_credit_if_released(s);
}

}  // namespace hq::quic

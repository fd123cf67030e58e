#include "quic/stream.h"

#include "quic/connection.h"
#include "quic/stream_state.h"

namespace hq::quic {

SendStream::SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    if (state_) conn_->release_send_half(*state_);
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (state_) conn_->release_send_half(*state_);
}

std::int64_t SendStream::id() const { return state_->id; }

asio::awaitable<WriteResult> SendStream::write(std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                               std::size_t offset) {
  return conn_->stream_write(state_, std::move(buffer), offset);
}

asio::awaitable<WriteResult> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  WriteResult total;
  while (total.written < buffer->size()) {
    auto r = co_await conn_->stream_write(state_, buffer, total.written);
    total.written += r.written;
    if (r.error) {
      total.error = r.error;
      break;
    }
  }
  co_return total;
}

void SendStream::finish() { conn_->stream_finish(*state_); }

void SendStream::send_now_if_idle() { conn_->drive(Connection::Drive::SendNow); }

void SendStream::reset(std::uint64_t code) { conn_->stream_reset(*state_, code); }

asio::awaitable<StoppedResult> SendStream::stopped() { return conn_->stream_stopped(state_); }

RecvStream::RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    if (state_) conn_->release_recv_half(*state_);
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (state_) conn_->release_recv_half(*state_);
}

std::int64_t RecvStream::id() const { return state_->id; }

asio::awaitable<ReadResult> RecvStream::read(std::size_t max) { return conn_->stream_read(state_, max); }

asio::awaitable<std::optional<ReadResult>> RecvStream::read_unless_interrupted(std::size_t max) {
  return conn_->stream_read_unless_interrupted(state_, max);
}

void RecvStream::ReadInterrupter::interrupt() const { conn_->interrupt_read(*state_); }

bool RecvStream::readable() const {
  // The conditions under which stream_read() returns without waiting.
  const StreamState& s = *state_;
  return s.recv_buffered > 0 || s.peer_reset_code || s.fin_received || conn_->terminal_ || s.recv_stopped ||
         s.closed;
}

void RecvStream::stop(std::uint64_t code) { conn_->stream_stop(*state_, code); }

}  // namespace hq::quic

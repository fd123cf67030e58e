#include "support/c_stream_transfer.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace hq::testing {

StreamSender::StreamSender(halvora_quic_runtime* runtime, std::uint64_t stream, std::uint64_t total,
                           std::uint32_t chunk)
    : thread_([=, this] { run(runtime, stream, total, chunk); }) {}

StreamSender::~StreamSender() {
  stop_ = true;
  thread_.join();
}

void StreamSender::run(halvora_quic_runtime* runtime, std::uint64_t stream, std::uint64_t total,
                       std::uint32_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t at = 0;
  while (!stop_) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - at));
    fill_pattern({buf.data(), n}, at);
    const bool last = at + n == total;
    const auto r = halvora_quic_stream_send(runtime, stream, buf.data(), static_cast<std::int32_t>(n), last);
    if (r == HALVORA_QUIC_ERR_WOULD_BLOCK) {
      // 256 sends wait for the network; nothing to do but look again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (r != HALVORA_QUIC_OK) {
      failure_ = r;
      return;
    }
    at += n;
    queued_ = at;
    if (last) {
      done_ = true;
      return;
    }
  }
}

StreamReceiver::StreamReceiver() : hash_(kChecksumStart) {}

void StreamReceiver::on_event(const halvora_quic_event& event, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case HALVORA_QUIC_EVENT_STREAM_OPENED:
      if (stream_ == 0) {
        stream_ = event.stream;
        connection_ = event.connection;
      }
      break;
    case HALVORA_QUIC_EVENT_STREAM_DATA:
      if (event.stream != stream_) break;
      if (event.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
        fin_ = true;
      } else {
        hash_ = checksum_fold(hash_, payload);
        received_ += payload.size();
      }
      break;
    case HALVORA_QUIC_EVENT_STREAM_CLOSED:
      if (event.stream == stream_) stream_closed_ = true;
      break;
    case HALVORA_QUIC_EVENT_CONNECTION_CLOSED:
      if (connection_ == 0 || event.connection == connection_) {
        reason_.assign(payload.begin(), payload.end());
        code_ = event.code;
        connection_closed_ = true;
      }
      break;
  }
}

void StreamReceiver::reset() {
  std::lock_guard lock(mutex_);
  stream_ = connection_ = 0;
  hash_ = kChecksumStart;
  reason_.clear();
  code_ = 0;
  received_ = 0;
  fin_ = stream_closed_ = connection_closed_ = false;
}

std::uint64_t StreamReceiver::checksum() const {
  std::lock_guard lock(mutex_);
  return hash_;
}

std::string StreamReceiver::close_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::uint64_t StreamReceiver::close_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

}  // namespace hq::testing

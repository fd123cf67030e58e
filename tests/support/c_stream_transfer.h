// Test bytes over one stream through the C interface. A StreamSender thread
// queues a fixed number of pattern bytes on a host's stream, retrying while
// 256 sends wait, and finishes it; a StreamReceiver, fed from the peer
// host's hook, folds the bytes of the stream the peer announced into a
// checksum, so any wrong, lost, repeated or reordered byte shows as a
// mismatch at the end, and notes how the stream or its connection ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "halvora_quic.h"
#include "support/byte_pattern.h"

namespace hq::testing {

class StreamSender {
 public:
  StreamSender(halvora_quic_runtime* runtime, std::uint64_t stream, std::uint64_t total,
               std::uint32_t chunk = 65536);
  ~StreamSender();  // stops queueing and joins
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  std::uint64_t queued() const { return queued_; }
  // Every byte and the finish were queued.
  bool done() const { return done_; }
  // The first result other than 0 and -3 (the send stopped there), or 0.
  std::int32_t failure() const { return failure_; }

 private:
  void run(halvora_quic_runtime* runtime, std::uint64_t stream, std::uint64_t total, std::uint32_t chunk);

  std::atomic<std::uint64_t> queued_{0};
  std::atomic<bool> done_{false};
  std::atomic<std::int32_t> failure_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class StreamReceiver {
 public:
  StreamReceiver();
  // Feed every event of the receiving host (its CHost hook). The first
  // STREAM_OPENED is the stream followed.
  void on_event(const halvora_quic_event& event, std::span<const std::uint8_t> payload);
  // Forgets everything, to follow the next stream announced.
  void reset();

  std::uint64_t received() const { return received_; }
  // FIN arrived.
  bool finished() const { return fin_; }
  // The stream's or its connection's closed event arrived.
  bool ended() const { return stream_closed_ || connection_closed_; }
  bool connection_closed() const { return connection_closed_; }
  std::uint64_t checksum() const;
  // Reason and code of the connection's closed event (empty before); the
  // first connection to close counts while no stream was announced.
  std::string close_reason() const;
  std::uint64_t close_code() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t stream_ = 0, connection_ = 0;
  std::uint64_t hash_;
  std::string reason_;
  std::uint64_t code_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> fin_{false}, stream_closed_{false}, connection_closed_{false};
};

}  // namespace hq::testing

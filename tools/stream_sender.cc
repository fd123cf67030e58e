#include "stream_sender.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace hq_tool {

SendOutcome send_with_retry(halvora_quic_runtime* runtime, std::uint64_t stream, const std::uint8_t* data,
                            std::int32_t length, bool fin, const std::atomic<bool>* stop) {
  // No event announces room in the queue: wait a little, longer while it
  // stays full, and try again. 256 queued requests are megabytes in
  // flight, so the wait never starves the writer.
  std::chrono::microseconds pause(50);
  for (;;) {
    std::int32_t result = halvora_quic_stream_send(runtime, stream, data, length, fin ? 1 : 0);
    if (result == HALVORA_QUIC_OK) return SendOutcome::kQueued;
    if (result != HALVORA_QUIC_ERR_WOULD_BLOCK) return SendOutcome::kStreamGone;
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return SendOutcome::kStopped;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

}  // namespace hq_tool

// Sends bytes on one stream from a host thread, riding out back-pressure:
// halvora_quic_stream_send answers -3 once 256 requests wait unsent, and
// the sender then retries as the writer drains them.
#pragma once

#include <atomic>
#include <cstdint>

#include "halvora_quic.h"

namespace hq_tool {

enum class SendOutcome { kQueued, kStopped, kStreamGone };

// Queues data (and fin) on stream, retrying while the queue is full. Gives
// up with kStopped once *stop becomes true, kStreamGone when the stream no
// longer takes bytes (closed, reset, or its connection ended).
SendOutcome send_with_retry(halvora_quic_runtime* runtime, std::uint64_t stream, const std::uint8_t* data,
                            std::int32_t length, bool fin, const std::atomic<bool>* stop = nullptr);

}  // namespace hq_tool

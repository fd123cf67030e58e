// StreamEntry: the runtime's record of one stream, shared by streams_table,
// its connection's stream map, its stream_task and calls that looked it up;
// and SendRequest, what the host queues on a stream's outgoing queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "async/bounded_queue.h"
#include "async/close_signal.h"
#include "runtime/guarded.h"

namespace hq::runtime {

struct ConnectionEntry;

// One halvora_quic_stream_send: bytes to write unchanged, then optionally the
// end of the sending side.
struct SendRequest {
  std::vector<std::uint8_t> data;
  bool fin = false;
};

// Unsent requests a stream holds before sends get -3. Counts requests, not
// bytes.
inline constexpr std::size_t OUTGOING_QUEUE_CAPACITY = 256;

using OutgoingQueue = async::BoundedQueue<SendRequest>;

// The largest QUIC application error code (2^62-1); larger codes are
// replaced by it.
inline constexpr std::uint64_t kMaxApplicationCode = (std::uint64_t{1} << 62) - 1;

inline std::uint64_t clamp_application_code(std::uint64_t code) noexcept {
  return code > kMaxApplicationCode ? kMaxApplicationCode : code;
}

struct StreamEntry {
  std::shared_ptr<ConnectionEntry> connection_entry;
  // Set by a graceful close; the stream_task subscribes when it starts.
  async::CloseSignal finish_signal;
  // Set by an abortive close and by every teardown; the stream_task holds
  // the subscription taken at creation.
  async::CloseSignal reset_signal;
  std::uint64_t endpoint = 0;
  std::uint64_t connection = 0;
  std::uint64_t handle = 0;
  // The long-lived sender of the outgoing queue: absent for a stream the
  // peer opened in one direction, and once taken out it never comes back.
  // A faulted lock counts as absent.
  Guarded<std::optional<OutgoingQueue::Sender>> outgoing;
  // Written before reset_signal is set; read only after it was seen set.
  std::atomic<std::uint64_t> reset_code{0};
  // Swapped to true, under the connection's stream-map lock, by the first
  // teardown; that teardown alone queues the stream's closed event.
  std::atomic<bool> closed{false};
};

// Takes the long-lived sender out of the entry and drops it, outside the
// lock: the writer still takes what is queued, then sees the queue end.
inline void drop_outgoing_sender(StreamEntry& entry) {
  std::optional<OutgoingQueue::Sender> sender;
  {
    auto outgoing = entry.outgoing.lock();
    if (!outgoing.faulted()) sender.swap(*outgoing);
  }
}

}  // namespace hq::runtime

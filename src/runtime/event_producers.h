// The producers' side of the event queue: lifecycle events are queued at
// once; stream-data and datagram events are admitted only below the bound
// and only while their connection (and stream) is not yet marked closed.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "async/close_signal.h"
#include "halvora_quic.h"
#include "runtime/event_queue.h"

namespace hq::runtime {

struct RuntimeShared;

// The closed marks of the connection (and stream) a bounded event belongs
// to. The teardowns set them under the connection's stream-map lock before
// they queue the closed event; admission reads them under the same lock, so
// no data event can follow its connection's or stream's closed event.
struct CloseMarks {
  std::mutex& stream_map_lock;
  const std::atomic<bool>& connection_closed;
  // Set for stream data; null for datagrams.
  const std::atomic<bool>* stream_closed = nullptr;
};

// Queues a lifecycle event (a record from event_records.h, data_len equal
// to the payload length). Discarded once the queue is closed. May be called
// with an endpoint's or connection's lock held.
void push_event(RuntimeShared& shared, const halvora_quic_event& event, Payload payload);

// One admission attempt of a bounded event: checks the closed marks under
// the stream-map lock, then the queue under its own lock. The payload is
// moved from only when queued; discard means the event must be dropped.
enum class BoundedAdmission { queued, full, discard };
BoundedAdmission admit_bounded_event(RuntimeShared& shared, const CloseMarks& marks,
                                     const halvora_quic_event& event, Payload& payload);

// What a bounded event belongs to: the closed marks read under the
// stream-map lock, and the close signals the producer must give up on.
struct BoundedEventTarget {
  // Refer into the connection's (and stream's) records; the producing task
  // keeps those alive until push_event_bounded completes.
  CloseMarks marks;
  async::CloseSubscription connection_closed;
  // The stream's reset_signal, for stream data.
  std::optional<async::CloseSubscription> stream_reset;
};

// Queues a stream-data or datagram event once the queue has room. Completes
// with true when queued, false when discarded: the runtime is shutting down,
// the connection or stream is closed or marked closed, the queue is closed,
// extra_signal (a further signal the calling task watches) is set, or the
// sender of a watched signal is gone. While it waits, the calling task reads
// nothing further. Must be awaited on a strand.
asio::awaitable<bool> push_event_bounded(std::shared_ptr<RuntimeShared> shared, BoundedEventTarget target,
                                         std::optional<async::CloseSubscription> extra_signal,
                                         halvora_quic_event event, Payload payload);

// Wakes every producer waiting for room (after a bounded event was taken,
// and at runtime close).
void wake_bounded_producers(RuntimeShared& shared);

}  // namespace hq::runtime

// RuntimeShared: the reference-counted state of one runtime, shared by its
// handle, every call in flight and every task of its executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "async/close_signal.h"
#include "async/task_notifier.h"
#include "runtime/event_queue.h"
#include "runtime/executor.h"
#include "runtime/guarded.h"
#include "runtime/handle_table.h"
#include "runtime/last_error.h"

namespace hq::runtime {

// The records of open objects; each is defined with its own operations.
struct EndpointEntry;
struct ConnectionEntry;
struct StreamEntry;

struct RuntimeShared {
  explicit RuntimeShared(std::unique_ptr<Executor> started_executor);
  ~RuntimeShared();
  RuntimeShared(const RuntimeShared&) = delete;
  RuntimeShared& operator=(const RuntimeShared&) = delete;

  // Set by runtime close; bounded producers give up on it.
  async::CloseSignal shutdown;
  // Emptied by runtime close; still present at destruction only when a fault
  // left its lock behind.
  Guarded<std::unique_ptr<Executor>> executor;
  std::atomic<std::uint64_t> next_handle{1};
  // Includes its lock and the events_ready condition variable.
  EventQueue events;
  // Wakes producers waiting for room in the queue.
  async::TaskNotifier queue_space;
  HandleTable<EndpointEntry> endpoints;
  HandleTable<ConnectionEntry> connections_table;
  HandleTable<StreamEntry> streams_table;
  LastErrorSlot last_error;
};

// Draws the next endpoint, connection or stream handle: 1, 2, ... in order
// of creation whatever the kind, never reused, never 0.
inline std::uint64_t next_handle(RuntimeShared& shared) noexcept {
  return shared.next_handle.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hq::runtime

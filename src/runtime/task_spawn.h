// Starting a runtime task: through the executor slot of RuntimeShared, so a
// task spawned once runtime close has taken the executor out (or begun its
// shutdown) is dropped without running.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/runtime_shared.h"

namespace hq::runtime {

// False when the task was dropped unstarted; its frame, with everything it
// was given, is destroyed before this returns.
inline bool spawn_task(RuntimeShared& shared, const asio::any_io_executor& strand,
                       asio::awaitable<void> task) {
  auto slot = shared.executor.lock();
  if (slot.faulted() || !*slot) return false;
  return (*slot)->spawn(strand, std::move(task));
}

}  // namespace hq::runtime

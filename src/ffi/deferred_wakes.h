// Wake-ups of host threads asked for by a worker's handler, given once the
// handler has returned: the events it queued wake a host thread once, and
// it takes them together, instead of being woken for the first and sleeping
// again before the next is queued.
#pragma once

#include <condition_variable>
#include <memory>
#include <vector>

namespace hq::ffi {

class DeferredWakes {
 public:
  // Shared with the waiters' side so that a wake-up given late never
  // outlives what it wakes.
  using Target = std::shared_ptr<std::condition_variable>;

  // Collects the calling thread's wake-ups until flushed or destroyed.
  DeferredWakes() noexcept;
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

  // The calling thread's collector; null on threads without one.
  static DeferredWakes* current() noexcept;

  // Notifies every waiter of target at the next flush.
  void add(const Target& target);
  void flush() noexcept;

 private:
  DeferredWakes* outer_;
  std::vector<Target> targets_;
};

}  // namespace hq::ffi

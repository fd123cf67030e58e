// Wake-ups of host threads asked for by a worker's handlers. Given once the
// handler has returned when they are for bytes the host is likely waiting
// for, else once the handlers ready at the time have run: the events
// queued meanwhile wake a host thread once, and it takes them together,
// instead of being woken for the first and sleeping again before the next
// is queued.
#pragma once

#include <condition_variable>
#include <memory>
#include <vector>

namespace hq::runtime {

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

  // Whether wake-ups are deferred at all; the collector's owner decides.
  bool enabled() const noexcept { return enabled_; }
  void enable(bool enabled) noexcept { enabled_ = enabled; }

  // Notifies every waiter of target at the next flush, or, when urgent,
  // at the next flush_urgent.
  void add(const Target& target, bool urgent);
  // Flushes if an urgent wake-up is waiting.
  void flush_urgent() noexcept {
    if (urgent_) flush();
  }
  void flush() noexcept;

 private:
  DeferredWakes* outer_;
  std::vector<Target> targets_;
  bool urgent_ = false;
  bool enabled_ = true;
};

}  // namespace hq::runtime

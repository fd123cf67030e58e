// When a worker that has run out of work keeps looking for more before it
// sleeps. Spinning pays only with a processor to spare: while the threads
// that want one (every runtime's workers and the host threads taking their
// events) outnumber the processors the process may use (its affinity mask,
// and a cgroup CPU quota where one is set), a spinning worker yields, and
// where that has been so for most recent idle moments it does not spin.
// Spinning that keeps finding nothing is given up too, until work is seen
// to follow an idle moment closely again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hq::runtime {

// Processors a cgroup v2 `cpu.max` line ("QUOTA PERIOD" or "max PERIOD")
// grants, rounded up; none without a quota or when the text is not such a
// line.
std::optional<unsigned> processors_from_cpu_max(std::string_view text) noexcept;
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us.
std::optional<unsigned> processors_from_cfs(std::string_view quota, std::string_view period) noexcept;

// The processors this process may run on now: its affinity mask, capped by
// the CPU quota of its cgroup and of each cgroup above it. At least 1.
unsigned usable_processors() noexcept;

// Threads of the process that want a processor now, counted process-wide
// since every runtime shares the processors: each runtime's workers while
// they are not asleep waiting for work, and for each runtime one host
// thread unless it sleeps waiting for an event.
// Also counted: those threads whether they want a processor now or not,
// the most that could want one at once.
class ProcessorDemand {
 public:
  static void add(int threads) noexcept;
  static unsigned now() noexcept;
  // A thread (a worker, or a runtime's host thread) joins or leaves.
  static void add_thread(int threads) noexcept;
  static unsigned threads() noexcept;
};

// One worker's spinning. Not thread-safe: each worker owns one.
class SpinPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // How many idle moments in a row may end in a wait longer than the
  // spin would have lasted before the worker stops spinning.
  static constexpr int kPatience = 4;
  // Spinning stops while more than this part of recent idle moments (of
  // kCrowdedScale) found the processors outnumbered: there the threads
  // that do work need every processor, and work left to pile up while a
  // worker sleeps is done in batches.
  static constexpr int kCrowdedScale = 256;
  static constexpr int kCrowdedLimit = 192;

  explicit SpinPolicy(unsigned processors) noexcept;

  // How long to spin for work before sleeping, `window` being how soon
  // work is expected if it comes at all and `demand` the threads (this one
  // among them) that want a processor now: zero while spinning has not
  // paid, or while the threads have mostly outnumbered the processors.
  Clock::duration spin_for(Clock::duration window, unsigned demand) noexcept;
  // Whether a spinning worker should let another thread have its
  // processor: while the threads outnumber the processors.
  bool crowded(unsigned demand) const noexcept { return demand > processors_; }
  // Whether `threads` could outnumber the processors: there a host thread
  // woken in the middle of a handler would take the worker's processor.
  bool oversubscribed(unsigned threads) const noexcept { return threads > processors_; }

  // After an idle moment that began at `idle_since` with a spin window of
  // `window`: work came at `work_at`. Work inside the window counts for
  // spinning, later work against it.
  void note_idle_ended(Clock::time_point idle_since, Clock::duration window,
                       Clock::time_point work_at) noexcept;

 private:
  unsigned processors_;
  int credit_ = kPatience;
  // How often idle moments found the processors outnumbered, recently:
  // a moving average scaled to kCrowdedScale.
  int crowding_ = 0;
};

}  // namespace hq::runtime

// Taking a mutex that its holders keep for a few instructions only, like
// the queues between host threads and workers. std::mutex sleeps in the
// kernel at the first collision, which costs the colliding thread and the
// one that must wake it a system call each; spinning a moment first turns
// nearly every collision into a wait of nanoseconds.
#pragma once

#include <mutex>

namespace hq::base {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Locks `mutex`, trying without blocking for a moment before it blocks.
inline std::unique_lock<std::mutex> lock_briefly(std::mutex& mutex) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace hq::base

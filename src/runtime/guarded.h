// A value behind a mutex that remembers when a fault unwound through one of
// its holders. The mutex itself is always released (RAII), so the lock keeps
// working; what the fault may have left half-changed is the value, and the
// owner decides what "faulted" means for it (an empty last-error text, a
// handle table that treats every handle as unknown, ...).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace hq::runtime {

template <class T>
class Guarded {
 public:
  // Holds the lock for as long as it lives.
  class Access {
   public:
    explicit Access(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    ~Access() {
      // An exception that began after the lock was taken is unwinding through
      // this holder: the value may be half-changed.
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.faulted_.store(true);
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }
    bool faulted() const noexcept { return owner_.faulted_.load(); }
    std::unique_lock<std::mutex>& lock() noexcept { return lock_; }

   private:
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Access lock() { return Access(*this); }
  bool faulted() const noexcept { return faulted_.load(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> faulted_{false};
};

}  // namespace hq::runtime

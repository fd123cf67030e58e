// The waiters of one primitive, and the one way a task parks among them.
#pragma once

#include "async/pending_wait.h"

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace hq::async::detail {

// An intrusive FIFO of PendingWaits: parking costs no allocation beyond the
// wait itself. Guarded by the owner's lock, except size(), which may be read
// without it to skip the lock when nobody waits.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_.load(std::memory_order_seq_cst); }

  void push_back(PendingWait& wait) {
    wait.prev = tail_;
    wait.next = nullptr;
    wait.linked = true;
    (tail_ != nullptr ? tail_->next : head_) = &wait;
    tail_ = &wait;
    size_.fetch_add(1, std::memory_order_seq_cst);
  }

  void erase(PendingWait& wait) {
    (wait.prev != nullptr ? wait.prev->next : head_) = wait.next;
    (wait.next != nullptr ? wait.next->prev : tail_) = wait.prev;
    wait.prev = wait.next = nullptr;
    wait.linked = false;
    size_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Moves every wait for which keep_waiting(wait) is false into `woken`.
  template <typename Predicate>
  void take_unless(Predicate keep_waiting, WaitList& woken) {
    for (PendingWait* wait = head_; wait != nullptr;) {
      PendingWait* next = wait->next;
      if (!keep_waiting(*wait)) {
        erase(*wait);
        woken.push_back(*wait);
        // Out of the owner's list: a late cancellation must leave it alone.
        wait->linked = false;
      }
      wait = next;
    }
  }

  void take_all(WaitList& woken) {
    take_unless([](const PendingWait&) { return false; }, woken);
  }

  // Completes every wait of a list taken out under the lock; call after
  // unlocking. A completed wait may be freed at once, so `next` is read first.
  void complete_all(std::error_code ec) {
    PendingWait* wait = std::exchange(head_, nullptr);
    tail_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
    while (wait != nullptr) {
      PendingWait* next = wait->next;
      wait->complete(ec);
      wait = next;
    }
  }

 private:
  PendingWait* head_ = nullptr;
  PendingWait* tail_ = nullptr;
  std::atomic<std::size_t> size_{0};
};

// The lock and the waiters every primitive of this layer has.
struct WaitableState {
  std::mutex mutex;
  WaitList waiters;
};

// Installed in a waiting operation's cancellation slot: takes the wait out of
// its owner's list and completes it with operation_aborted (or, for a branch
// that lost a race, drops it), unless a waker was first. Slot emission
// happens on the waiter's executor, so the wait is still allocated whenever
// this runs (it is freed there too, after clearing the slot).
template <typename Owner>
class CancelWait {
 public:
  CancelWait(std::shared_ptr<Owner> owner, PendingWait* wait) : owner_(std::move(owner)), wait_(wait) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    {
      std::lock_guard lock(owner_->mutex);
      if (!wait_->linked) return;
      owner_->waiters.erase(*wait_);
    }
    if (cancelling_race_losers)
      wait_->vanish();
    else
      wait_->complete(asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<Owner> owner_;
  PendingWait* wait_;
};

// Waits until ready() holds; ready() is evaluated under owner->mutex, and
// whoever makes it true must wake owner->waiters under that lock. The wait is
// registered before ready() is checked, so a lock-free fast path of a waker
// that reads waiters.size() cannot miss it. Completes with operation_aborted
// when cancelled through its slot.
template <typename Owner, typename Ready, typename Token>
auto async_wait_until(std::shared_ptr<Owner> owner, Ready ready, std::uint64_t tag, Token&& token) {
  return async_park(
      [owner = std::move(owner), ready = std::move(ready), tag](PendingWait& wait,
                                                                asio::cancellation_slot slot) mutable {
        wait.tag = tag;
        {
          std::lock_guard lock(owner->mutex);
          owner->waiters.push_back(wait);
          if (!ready()) {
            if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(std::move(owner), &wait);
            return;
          }
          owner->waiters.erase(wait);
        }
        wait.complete({});
      },
      std::forward<Token>(token));
}

}  // namespace hq::async::detail

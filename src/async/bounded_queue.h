// BoundedQueue<T>: a fixed-capacity queue from any number of senders (on any
// thread) to one receiving task.
//
//   auto [sender, receiver] = BoundedQueue<Item>::create(256);
//   sender.try_push(std::move(item));        // Pushed, Full or Closed
//   std::optional<Item> next = co_await receiver.receive();
//
// The ring of slots starts small and doubles up to the capacity as the items
// pile up, so a queue that never holds many (a stream's requests, mostly)
// costs little; a push allocates only when the ring grows. It takes one
// short lock and wakes the receiver only when it waits. receive()
// yields nullopt once every sender is gone and nothing is left (what was
// queued before the last sender went is still delivered). Destroying the
// receiver releases the queued items and makes later pushes return Closed.
//
// Lifetime: senders and the receiver share the state; a receive in progress
// keeps it alive on its own, and must end before its executor is destroyed.
#pragma once

#include "async/wait_list.h"

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace hq::async {

enum class PushResult {
  Pushed,
  Full,    // the queue holds `capacity` items; the item stays with the caller
  Closed,  // the receiver is gone; the item stays with the caller
};

template <typename T>
class BoundedQueue {
  struct State;

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    // Counts the new sender before dropping the old one, so assigning a
    // sender of the same queue never lets the count touch zero.
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Never waits. Moves from `item` only when it returns Pushed.
    PushResult try_push(T&& item) {
      if (state_ == nullptr) return PushResult::Closed;
      detail::WaitList woken;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return PushResult::Closed;
        if (state_->count == state_->capacity) return PushResult::Full;
        if (state_->count == state_->slots.size()) state_->grow();
        std::size_t tail = state_->head + state_->count;
        if (tail >= state_->slots.size()) tail -= state_->slots.size();
        state_->slots[tail].emplace(std::move(item));
        ++state_->count;
        state_->waiters.take_all(woken);
      }
      woken.complete_all({});
      return PushResult::Pushed;
    }

    // True once the receiver is gone (a later push returns Closed).
    bool is_closed() const {
      if (state_ == nullptr) return true;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_alive;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void add_sender() {
      if (state_ == nullptr) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }

    // The last sender going wakes the receiver so it can see the end.
    void release() {
      if (state_ == nullptr) return;
      detail::WaitList woken;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->waiters.take_all(woken);
      }
      woken.complete_all({});
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, or nullopt once every sender is gone and the queue is
    // empty. Resumes on the caller's executor. Safe in a race of waits: an
    // item is only taken by a receive that has not been cancelled, so a
    // cancelled receive (operation_aborted) leaves the item queued. With
    // first_of that holds even when the race is lost after this branch woke;
    // with asio's `||`, a receive started after another branch already
    // completed still takes its item and the item is dropped with the result.
    // At most one receive at a time.
    asio::awaitable<std::optional<T>> receive() { return next(state_); }

    // What receive_unless_interrupted() found.
    struct Received {
      bool interrupted = false;
      // When not interrupted: as receive() returns.
      std::optional<T> item;
    };

    // As receive(), but completes as interrupted once interrupt() has been
    // called since the last such completion (at once, if it was meanwhile).
    asio::awaitable<Received> receive_unless_interrupted() { return next_unless_interrupted(state_); }

    // Ends a pending receive_unless_interrupted(), or the next one. From any
    // thread; does nothing once the receiver is gone.
    class Interrupter {
     public:
      void interrupt() const {
        detail::WaitList woken;
        {
          std::lock_guard lock(state_->mutex);
          state_->interrupted = true;
          state_->waiters.take_all(woken);
        }
        woken.complete_all({});
      }

     private:
      friend class Receiver;
      explicit Interrupter(std::shared_ptr<State> state) : state_(std::move(state)) {}
      std::shared_ptr<State> state_;
    };
    Interrupter interrupter() const { return Interrupter(state_); }

    // Never waits: the next item if one is queued.
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      return state_->take();
    }

    // True once every sender is gone and nothing is left.
    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->count == 0 && state_->senders == 0;
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static asio::awaitable<std::optional<T>> next(std::shared_ptr<State> state) {
      auto waiting = wait_next(std::move(state), false);
      Received received = co_await std::move(waiting);
      co_return std::move(received.item);
    }

    static asio::awaitable<Received> next_unless_interrupted(std::shared_ptr<State> state) {
      return wait_next(std::move(state), true);
    }

    // The next item or the end; with `interruptible`, an interrupt first.
    static asio::awaitable<Received> wait_next(std::shared_ptr<State> state, bool interruptible) {
      State* raw = state.get();
      for (;;) {
        // Checked before each take, not only at the start: the race this
        // receive was part of may have been decided while it was waking up.
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
          throw std::system_error(asio::error::operation_aborted);
        {
          std::lock_guard lock(raw->mutex);
          if (interruptible && std::exchange(raw->interrupted, false)) co_return Received{true, std::nullopt};
          if (std::optional<T> item = raw->take()) co_return Received{false, std::move(item)};
          if (raw->ended()) co_return Received{};
        }
        co_await detail::async_wait_until(
            state,
            [raw, interruptible] {
              return raw->count > 0 || raw->ended() || (interruptible && raw->interrupted);
            },
            0, asio::use_awaitable);
      }
    }

    // Releases the queued items outside the lock.
    void close() {
      if (state_ == nullptr) return;
      std::vector<std::optional<T>> released;
      detail::WaitList woken;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        released.swap(state_->slots);
        state_->count = 0;
        state_->waiters.take_all(woken);
      }
      woken.complete_all(asio::error::operation_aborted);
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // capacity must be at least 1.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("BoundedQueue capacity must be at least 1");
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }

 private:
  struct State : detail::WaitableState {
    explicit State(std::size_t bound) : slots(std::min(bound, kFirstRing)), capacity(bound) {}

    // Under the lock, with the ring full and below the capacity: a ring of
    // twice the size, the items moved to its start in their order.
    void grow() {
      std::vector<std::optional<T>> larger(std::min(slots.size() * 2, capacity));
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t from = head + i;
        if (from >= slots.size()) from -= slots.size();
        larger[i] = std::move(slots[from]);
      }
      slots.swap(larger);
      head = 0;
    }

    // Under the lock.
    std::optional<T> take() {
      if (count == 0) return std::nullopt;
      std::optional<T> item = std::move(slots[head]);
      slots[head].reset();
      if (++head == slots.size()) head = 0;
      --count;
      return item;
    }
    bool ended() const { return (count == 0 && senders == 0) || !receiver_alive; }

    static constexpr std::size_t kFirstRing = 4;

    // A ring of up to `capacity` slots: `count` items from `head` on.
    std::vector<std::optional<T>> slots;
    std::size_t capacity;
    std::size_t head = 0;
    std::size_t count = 0;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool interrupted = false;
  };
};

}  // namespace hq::async

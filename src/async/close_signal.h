// CloseSignal: a one-shot boolean broadcast that tells tasks to stop.
//
// One sender (the CloseSignal object) and any number of subscriptions. set()
// turns the value true once and wakes every waiting subscription; destroying
// the sender wakes them as well ("sender gone"). Setting with nobody waiting
// only records the value. Everything may be called from any thread.
//
// Lifetime: the state is shared, so a subscription, and a wait in progress,
// may outlive the sender; a wait must end (or be cancelled) before the
// executor it runs on is destroyed.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

namespace hq::async {

namespace detail {
struct SignalState;
}

// What a subscription observed when its wait ended.
struct SignalChange {
  bool value = false;
  bool sender_gone = false;
};

class CloseSubscription {
 public:
  CloseSubscription(const CloseSubscription&) = default;
  CloseSubscription& operator=(const CloseSubscription&) = default;

  // The current value; true once the sender has set it.
  bool value() const;
  bool sender_gone() const;

  // Completes when the value is true or the sender is gone, at once if either
  // already holds (the signal changes only once, so the value seen when the
  // subscription was taken is the only one that can be "seen"; callers look
  // at value() first). Resumes on the caller's executor. Cancellable through
  // the caller's cancellation slot (operation_aborted); a cancelled wait
  // leaves nothing behind. The returned awaitable keeps the state alive on
  // its own, so the subscription object need not outlive it.
  asio::awaitable<SignalChange> changed() const;

 private:
  friend class CloseSignal;
  explicit CloseSubscription(std::shared_ptr<detail::SignalState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SignalState> state_;
};

class CloseSignal {
 public:
  // A fresh signal holding false.
  CloseSignal();
  // Wakes every waiting subscription with sender_gone.
  ~CloseSignal();
  CloseSignal(CloseSignal&&) noexcept = default;
  CloseSignal& operator=(CloseSignal&& other) noexcept;
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;

  // Sets the value to true and wakes every waiting subscription; later calls
  // do nothing.
  void set();
  bool value() const;

  // A new subscription that sees the current value.
  CloseSubscription subscribe() const;

 private:
  void release();

  // Empty only in a moved-from signal.
  std::shared_ptr<detail::SignalState> state_;
};

}  // namespace hq::async

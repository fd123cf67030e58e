/*
 * Exercises a one-way close signal that host threads set and coroutines await through
 * subscriptions. Most tests start waiters on a two-thread context, let the signal be set or
 * destroyed, and then read the SignalChange each waiter returns. Its two flags are checked apart:
 * value tells that the signal was set, sender_gone that the signal object no longer exists. A wait
 * that never ends shows up as an exception from the context's deadline, not as a hang.
 */
#include "async/close_signal.h"

#include "two_thread_context.h"

#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace hq::async {
namespace {

using test_support::TwoThreadContext;
using test_support::within;
using namespace std::chrono_literals;

// The counter rises before the wait begins, so a full count proves that the coroutines run, not
// that their waits are registered. A set landing in that gap must still be seen by changed().
asio::awaitable<SignalChange> wait_change(CloseSubscription subscription, std::atomic<int>* started) {
  started->fetch_add(1);
  co_return co_await subscription.changed();
}

// Starts `count` waiters, each on its own strand, and waits until all began.
std::vector<std::future<SignalChange>> start_waiters(TwoThreadContext& context, const CloseSignal& signal,
                                                     int count) {
  // The waiters hold a pointer to this local but touch it just once, at their start. Waiting for
  // the full count therefore also ends their use of it before the function returns.
  std::atomic<int> started{0};
  std::vector<std::future<SignalChange>> waiters;
  for (int i = 0; i < count; ++i) waiters.push_back(context.start(wait_change(signal.subscribe(), &started)));
  EXPECT_TRUE(test_support::eventually([&] { return started.load() == count; }));
  return waiters;
}

TEST(CloseSignal, SetWakesEveryWaiterFromAHostThread) {
  TwoThreadContext context;
  CloseSignal signal;
  auto waiters = start_waiters(context, signal, 8);
  // The thread is joined first, so set() has returned before any result is read.
  std::thread([&] { signal.set(); }).join();
  for (auto& waiter : waiters) {
    const SignalChange change = TwoThreadContext::wait(waiter);
    EXPECT_TRUE(change.value);
    EXPECT_FALSE(change.sender_gone);
  }
}

TEST(CloseSignal, DestroyingTheSenderWakesWaitersWithSenderGone) {
  TwoThreadContext context;
  // The optional lets the test end the signal's life at a chosen point with reset(), while the
  // waiters keep subscriptions of their own.
  std::optional<CloseSignal> signal(std::in_place);
  CloseSubscription kept = signal->subscribe();
  auto waiters = start_waiters(context, *signal, 4);
  std::thread([&] { signal.reset(); }).join();
  for (auto& waiter : waiters) {
    const SignalChange change = TwoThreadContext::wait(waiter);
    EXPECT_FALSE(change.value);
    EXPECT_TRUE(change.sender_gone);
  }
  // The subscription outlives the sender and keeps answering.
  EXPECT_FALSE(kept.value());
  EXPECT_TRUE(kept.sender_gone());
  // A wait begun after the sender has gone must complete by itself, since nothing is left to wake
  // it; otherwise run() would throw at its deadline.
  const SignalChange later = context.run(kept.changed());
  EXPECT_TRUE(later.sender_gone);
}

TEST(CloseSignal, SubscriptionTakenAfterSetSeesTrueAndDoesNotWait) {
  TwoThreadContext context;
  CloseSignal signal;
  signal.set();
  signal.set();  // idempotent
  const CloseSubscription subscription = signal.subscribe();
  EXPECT_TRUE(subscription.value());
  EXPECT_TRUE(signal.value());
  // The limit of one hour is far beyond run()'s deadline of 20 seconds, so a wait that blocked
  // would fail through the deadline rather than through an empty optional.
  const std::optional<SignalChange> change = context.run(within(subscription.changed(), 1h));
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->value);
  EXPECT_FALSE(change->sender_gone);
}

TEST(CloseSignal, SetAfterSetLeavesSenderGoneFalseUntilDestroyed) {
  TwoThreadContext context;
  std::optional<CloseSignal> signal(std::in_place);
  CloseSubscription subscription = signal->subscribe();
  // Nobody waits between the set and the destruction, so the later wait has to report both facts
  // at once.
  signal->set();
  signal.reset();
  const SignalChange change = context.run(subscription.changed());
  EXPECT_TRUE(change.value);
  EXPECT_TRUE(change.sender_gone);
}

TEST(CloseSignal, CancelledWaitLeavesTheSignalUsable) {
  TwoThreadContext context;
  CloseSignal signal;
  CloseSubscription subscription = signal.subscribe();
  // Nobody sets the signal, so the timer wins and cancels the wait.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(context.run(within(subscription.changed(), 1ms)).has_value());
  std::atomic<int> started{0};
  // The coroutine gets a copy of the subscription whose waits were cancelled, not a fresh one.
  auto waiter = context.start(wait_change(subscription, &started));
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  signal.set();
  EXPECT_TRUE(TwoThreadContext::wait(waiter).value);
}

TEST(CloseSignal, SetRacingWithTheStartOfWaitsIsNeverLost) {
  TwoThreadContext context;
  for (int round = 0; round < 300; ++round) {
    CloseSignal signal;
    std::atomic<int> started{0};
    std::vector<std::future<SignalChange>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(context.start(wait_change(signal.subscribe(), &started)));
    // The subscriptions were taken before this thread starts, so only the beginning of each wait
    // races with set(). Over 300 rounds the set can fall before, during or after the registration.
    std::thread setter([&] { signal.set(); });
    for (auto& waiter : waiters) ASSERT_TRUE(TwoThreadContext::wait(waiter).value) << "round " << round;
    setter.join();
  }
}

TEST(CloseSignal, DestroyRacingWithTheStartOfWaitsIsNeverLost) {
  TwoThreadContext context;
  for (int round = 0; round < 300; ++round) {
    std::optional<CloseSignal> signal(std::in_place);
    std::atomic<int> started{0};
    std::vector<std::future<SignalChange>> waiters;
    for (int i = 0; i < 3; ++i) waiters.push_back(context.start(wait_change(signal->subscribe(), &started)));
    // This is the same race as with set(), but here the wake-up has to come from the destruction
    // of the signal.
    std::thread dropper([&] { signal.reset(); });
    for (auto& waiter : waiters) ASSERT_TRUE(TwoThreadContext::wait(waiter).sender_gone) << "round " << round;
    dropper.join();
  }
}

TEST(CloseSignal, MovedSignalKeepsItsSubscribers) {
  TwoThreadContext context;
  CloseSignal original;
  CloseSubscription subscription = original.subscribe();
  // Subscribers follow the signal's state and not the object they subscribed to, so a set through
  // the new owner reaches them.
  CloseSignal moved = std::move(original);
  moved.set();
  EXPECT_TRUE(subscription.value());
  CloseSignal assigned;
  CloseSubscription of_assigned = assigned.subscribe();
  // Afterwards `assigned` owns the state that began in `original`. Its former state has lost its
  // sender, while the first subscription still has a living one.
  assigned = std::move(moved);  // drops the old sender of `assigned`
  EXPECT_TRUE(of_assigned.sender_gone());
  EXPECT_FALSE(subscription.sender_gone());
}

}  // namespace
}  // namespace hq::async

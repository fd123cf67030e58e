/*
 * Tests a notifier that wakes coroutines through tickets. A ticket is prepared first and awaited
 * later, and it counts as notified by any notify_all that comes after its preparation, even one
 * before the wait. The tests cover wake-ups from host threads, cancelled waits, destruction of the
 * notifier and the loop of a condition variable built on tickets. As elsewhere, a missed wake-up
 * surfaces as the context's deadline exception.
 */
#include "async/task_notifier.h"

#include "two_thread_context.h"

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

// The caller prepares the ticket before the coroutine is started, so a notification that arrives
// before ticket.wait() still counts.
asio::awaitable<void> wait_ticket(TaskNotifier::Ticket ticket, std::atomic<int>* started) {
  started->fetch_add(1);
  co_await ticket.wait();
}

TEST(TaskNotifier, NotifyAllWakesEveryWaiterFromAHostThread) {
  TwoThreadContext context;
  TaskNotifier notifier;
  std::atomic<int> started{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(context.start(wait_ticket(notifier.prepare(), &started)));
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 8; }));
  std::thread([&] { notifier.notify_all(); }).join();
  for (auto& waiter : waiters) EXPECT_NO_THROW(TwoThreadContext::wait(waiter));
}

TEST(TaskNotifier, NotifyBetweenPrepareAndWaitIsNotLost) {
  TwoThreadContext context;
  TaskNotifier notifier;
  std::atomic<bool> prepared{false};
  // Named, so the closure outlives each coroutine it starts.
  auto prepare_then_wait = [&]() -> asio::awaitable<void> {
    TaskNotifier::Ticket ticket = notifier.prepare();
    prepared.store(true);
    co_await ticket.wait();
  };
  for (int round = 0; round < 2000; ++round) {
    // The flag must be cleared before the coroutine starts. If the previous round's true remained,
    // the host could notify before the new ticket exists, and the waiter would never be woken.
    prepared.store(false);
    auto waiter = context.start(prepare_then_wait());
    // The host notifies as soon as the ticket exists: before, during or after
    // the registration of the wait.
    std::thread notifying([&] {
      while (!prepared.load()) std::this_thread::yield();
      notifier.notify_all();
    });
    ASSERT_NO_THROW(TwoThreadContext::wait(waiter)) << "round " << round;
    notifying.join();
  }
}

TEST(TaskNotifier, TicketPreparedAfterANotifyIsNotWokenByIt) {
  TwoThreadContext context;
  TaskNotifier notifier;
  // The two tickets lie on either side of one notification, which therefore belongs to the first
  // and not to the second.
  const TaskNotifier::Ticket before = notifier.prepare();
  notifier.notify_all();
  const TaskNotifier::Ticket after = notifier.prepare();
  EXPECT_TRUE(before.notified());
  EXPECT_FALSE(after.notified());
  // The ticket is already notified, so the wait has to win against a limit that is longer than
  // run()'s own deadline.
  EXPECT_TRUE(context.run(within(before.wait(), 1h)));
  notifier.notify_all();
  EXPECT_TRUE(after.notified());
  EXPECT_TRUE(context.run(within(after.wait(), 1h)));
}

TEST(TaskNotifier, CancelledWaitUnregistersAndLeavesTheNotifierUsable) {
  TwoThreadContext context;
  TaskNotifier notifier;
  // The overload of within() for void tasks returns false when the timer wins, so each turn
  // confirms a cancelled wait.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(context.run(within(notifier.prepare().wait(), 1ms)));
  std::atomic<int> started{0};
  auto waiter = context.start(wait_ticket(notifier.prepare(), &started));
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  notifier.notify_all();
  EXPECT_NO_THROW(TwoThreadContext::wait(waiter));
}

TEST(TaskNotifier, DestroyingTheNotifierWakesItsWaiters) {
  TwoThreadContext context;
  std::optional<TaskNotifier> notifier(std::in_place);
  std::atomic<int> started{0};
  auto waiter = context.start(wait_ticket(notifier->prepare(), &started));
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  // The coroutine still holds its ticket here. Destruction has to end the wait normally, without
  // an exception.
  notifier.reset();
  EXPECT_NO_THROW(TwoThreadContext::wait(waiter));
}

// The condition-variable pattern of the event queue's producers: many host
// threads change a counter and notify; waiters recheck after every wake-up.
// Every waiter must see the final count, however the wake-ups interleave.
TEST(TaskNotifier, WaitersCheckingAConditionNeverMissTheLastChange) {
  TwoThreadContext context;
  TaskNotifier notifier;
  std::atomic<int> counter{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto wait_for_total = [&]() -> asio::awaitable<int> {
    int wakeups = 0;
    for (;;) {
      // The ticket must be taken before the counter is read. In the reverse order, a producer
      // could make the 8000th change and notify between the two steps, and the waiter would then
      // sleep with no further notification to come.
      TaskNotifier::Ticket ticket = notifier.prepare();
      if (counter.load() == kThreads * kPerThread) co_return wakeups;
      co_await ticket.wait();
      ++wakeups;
    }
  };
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 6; ++i) waiters.push_back(context.start(wait_for_total()));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // The change comes before the notification, so a waiter woken by it reads a count that
        // includes this change.
        counter.fetch_add(1);
        notifier.notify_all();
      }
    });
  for (std::thread& producer : producers) producer.join();
  // Zero wake-ups are valid for a waiter that starts after the total of 4 * 2000 = 8000 is
  // reached. The real check is that every waiter returns before the deadline.
  for (auto& waiter : waiters) EXPECT_GE(TwoThreadContext::wait(waiter), 0);
}

}  // namespace
}  // namespace hq::async

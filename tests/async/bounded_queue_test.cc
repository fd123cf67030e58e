/*
 * Exercises a bounded queue's contract: capacity, order, closing from either end, interruption and
 * cancellation. create() yields a sender and a receiver; try_push() answers at once with Pushed,
 * Full or Closed, while receive() is awaited inside a coroutine. context.run() returns a
 * coroutine's result directly, whereas context.start() hands back a pending one, so that the test
 * thread can act as the host before wait() collects it. Several coroutines capture the queue's
 * ends by reference, so their results must be collected before the test function returns.
 */
#include "async/bounded_queue.h"

#include "two_thread_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hq::async {
namespace {

using test_support::TwoThreadContext;
using test_support::within;
using namespace std::chrono_literals;

using IntQueue = BoundedQueue<int>;

// Collects until receive() yields nothing, which means that the senders are gone and the queue is
// drained. Taking the receiver by value keeps it alive in the coroutine's frame.
asio::awaitable<std::vector<int>> receive_all(IntQueue::Receiver receiver) {
  std::vector<int> items;
  while (std::optional<int> item = co_await receiver.receive()) items.push_back(*item);
  co_return items;
}

TEST(BoundedQueue, PushReturnsFullAtCapacityAndKeepsTheItem) {
  auto [sender, receiver] = BoundedQueue<std::unique_ptr<int>>::create(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sender.try_push(std::make_unique<int>(i)), PushResult::Pushed);
  auto extra = std::make_unique<int>(99);
  // std::move is only a cast, so a refused push can leave the pointer with the caller; the checks
  // below rely on that.
  EXPECT_EQ(sender.try_push(std::move(extra)), PushResult::Full);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(*extra, 99);
  // Takes item 0 out, which leaves three of four places used and room for the refused item.
  ASSERT_NE(receiver.try_receive(), std::nullopt);
  EXPECT_EQ(sender.try_push(std::move(extra)), PushResult::Pushed);
}

TEST(BoundedQueue, ReceiverGoneClosesTheQueueAndReleasesQueuedItems) {
  auto [sender, receiver] = BoundedQueue<std::shared_ptr<int>>::create(8);
  auto tracked = std::make_shared<int>(1);
  EXPECT_EQ(sender.try_push(std::shared_ptr<int>(tracked)), PushResult::Pushed);
  // One owner is `tracked`, the other the copy in the queue.
  EXPECT_EQ(tracked.use_count(), 2);
  { auto gone = std::move(receiver); }
  // The count falls while the sender is still alive, so it is the receiver's going that destroyed
  // the queued item.
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_TRUE(sender.is_closed());
  auto kept = std::make_shared<int>(2);
  EXPECT_EQ(sender.try_push(std::move(kept)), PushResult::Closed);
  EXPECT_NE(kept, nullptr);
}

TEST(BoundedQueue, ReceiverDrainsWhatWasQueuedAfterTheLastSenderWent) {
  TwoThreadContext context;
  auto [sender, receiver] = IntQueue::create(8);
  // Held in an optional so that reset() can end this sender's life at a chosen point.
  std::optional<IntQueue::Sender> copy(sender);
  EXPECT_EQ(sender.try_push(1), PushResult::Pushed);
  EXPECT_EQ(copy->try_push(2), PushResult::Pushed);
  EXPECT_EQ(sender.try_push(3), PushResult::Pushed);
  { auto last = std::move(sender); }
  EXPECT_FALSE(receiver.finished());  // a copy is still alive
  copy.reset();
  EXPECT_FALSE(receiver.finished());  // items are left
  // Items from both senders come out in the order of the pushes, whichever sender made them.
  EXPECT_EQ(context.run(receive_all(std::move(receiver))), (std::vector<int>{1, 2, 3}));
}

TEST(BoundedQueue, OrderIsPreservedAcrossTheRingsWrapAround) {
  TwoThreadContext context;
  // Named rather than bound where a lambda captures them: clang 14 cannot
  // capture structured bindings.
  auto queue = IntQueue::create(3);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  auto alternate = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    int next = 0;
    // At most two items are queued at a time, so no push meets the capacity of 3, while 20 items
    // pass through in total.
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(sender.try_push(next++), PushResult::Pushed);
      // An unexpected end of the queue shows up as -1 in the comparison, instead of dereferencing
      // an empty optional.
      for (int i = 0; i < 2; ++i) got.push_back((co_await receiver.receive()).value_or(-1));
    }
    co_return got;
  };
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(context.run(alternate()), expected);
}

TEST(BoundedQueue, TheRingGrowsToTheCapacityKeepingTheOrderWhileWrappedAround) {
  TwoThreadContext context;
  auto queue = IntQueue::create(11);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  auto run = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    // Three in, two out: the items no longer start at the ring's first slot
    // when it has to grow.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sender.try_push(int(i)), PushResult::Pushed);
    for (int i = 0; i < 2; ++i) got.push_back((co_await receiver.receive()).value_or(-1));
    // One item, 2, is still queued; these ten bring the count to 1 + 10 = 11, exactly the
    // capacity.
    for (int i = 3; i < 13; ++i) EXPECT_EQ(sender.try_push(int(i)), PushResult::Pushed);
    EXPECT_EQ(sender.try_push(13), PushResult::Full);  // 11 queued
    // Yields 2 to 12, which together with the 0 and 1 received earlier makes the 13 expected
    // values.
    for (int i = 0; i < 11; ++i) got.push_back((co_await receiver.receive()).value_or(-1));
    co_return got;
  };
  std::vector<int> expected(13);
  for (int i = 0; i < 13; ++i) expected[i] = i;
  EXPECT_EQ(context.run(run()), expected);
}

TEST(BoundedQueue, WaitingReceiverIsWokenByAHostThreadPush) {
  TwoThreadContext context;
  auto queue = IntQueue::create(2);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  std::atomic<bool> waiting{false};
  auto receive_one = [&]() -> asio::awaitable<std::optional<int>> {
    // Set just before the receive, so the flag proves that the coroutine is running, not that it
    // is already suspended. The push must deliver 7 in either case.
    waiting.store(true);
    co_return co_await receiver.receive();
  };
  auto result = context.start(receive_one());
  ASSERT_TRUE(test_support::eventually([&] { return waiting.load(); }));
  std::thread([&] { EXPECT_EQ(sender.try_push(7), PushResult::Pushed); }).join();
  EXPECT_EQ(TwoThreadContext::wait(result), std::optional<int>(7));
}

TEST(BoundedQueue, AnInterruptEndsOneReceiveWithoutTakingAnItem) {
  TwoThreadContext context;
  auto queue = IntQueue::create(2);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  const auto interrupter = receiver.interrupter();
  std::atomic<bool> waiting{false};
  auto receive_twice = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Interrupted before it started: ends at once, and only once.
    interrupter.interrupt();
    EXPECT_EQ(sender.try_push(1), PushResult::Pushed);
    // Item 1 is already queued, yet the pending interrupt wins and leaves it for the second
    // receive.
    auto first = co_await receiver.receive_unless_interrupted();
    seen.push_back(first.interrupted ? "interrupted" : "item");
    auto second = co_await receiver.receive_unless_interrupted();
    seen.push_back(second.interrupted ? "interrupted" : std::to_string(second.item.value_or(-1)));
    // Interrupted from a host thread while it waits.
    waiting.store(true);
    auto third = co_await receiver.receive_unless_interrupted();
    seen.push_back(third.interrupted ? "interrupted" : "item");
    co_return seen;
  };
  auto result = context.start(receive_twice());
  ASSERT_TRUE(test_support::eventually([&] { return waiting.load(); }));
  std::thread([&] { interrupter.interrupt(); }).join();
  EXPECT_EQ(TwoThreadContext::wait(result), (std::vector<std::string>{"interrupted", "1", "interrupted"}));
  // The second receive took the only item, and the interrupted third one must not have left
  // anything behind.
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(BoundedQueue, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  TwoThreadContext context;
  auto [sender, receiver] = IntQueue::create(2);
  // Moves the only sender into an optional that the thread's lambda can capture and destroy.
  std::optional<IntQueue::Sender> only(std::move(sender));
  auto result = context.start(receive_all(std::move(receiver)));
  std::thread([&] { only.reset(); }).join();
  // Nothing was pushed, so the result is empty whether the sender went before or after the
  // receiver began to wait.
  EXPECT_TRUE(TwoThreadContext::wait(result).empty());
}

TEST(BoundedQueue, CancelledReceiveLeavesTheQueueUsable) {
  TwoThreadContext context;
  auto queue = IntQueue::create(2);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  auto cancelled_then_receive = [&]() -> asio::awaitable<std::optional<int>> {
    // The queue is empty, so each of the ten receives runs out of time. The item pushed afterwards
    // must reach the next receive and not be lost to an abandoned one.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE((co_await within(receiver.receive(), 1ms)).has_value());
    EXPECT_EQ(sender.try_push(5), PushResult::Pushed);
    co_return co_await receiver.receive();
  };
  EXPECT_EQ(context.run(cancelled_then_receive()), std::optional<int>(5));
}

// Items carry (sender, sequence); each sender's items must arrive once each,
// in the order that sender pushed them.
TEST(BoundedQueue, ManyHostSendersAndOneReceiverLoseAndDuplicateNothing) {
  TwoThreadContext context;
  constexpr int kSenders = 8;
  constexpr int kPerSender = 20000;
  auto [sender, receiver] = BoundedQueue<std::pair<int, int>>::create(256);
  // Captures nothing and takes the receiver as a parameter, so the coroutine's frame owns what it
  // uses.
  auto collect = [](BoundedQueue<std::pair<int, int>>::Receiver items) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    while (std::optional<std::pair<int, int>> item = co_await items.receive()) {
      const auto [from, sequence] = *item;
      // A lost item makes `sequence` larger than expected, a duplicate makes it smaller. After (3,
      // 0) and (3, 1), next[3] is 2.
      EXPECT_EQ(sequence, next[from]) << "sender " << from;
      // Continues from the number that arrived, so one gap is not reported again for each later
      // item.
      next[from] = sequence + 1;
    }
    co_return next;
  };
  // Started before the senders: 8 * 20000 = 160000 items must pass through 256 places, so the
  // senders depend on a receiver that drains meanwhile.
  auto received = context.start(collect(std::move(receiver)));
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([s, own = sender]() mutable {
      // `i` advances only after a successful push; a refused pair is retried with the same number,
      // which keeps each sender's sequence unbroken.
      for (int i = 0; i < kPerSender;) {
        const PushResult result = own.try_push(std::pair<int, int>(s, i));
        ASSERT_NE(result, PushResult::Closed);
        if (result == PushResult::Pushed)
          ++i;
        else
          std::this_thread::yield();  // full: the receiver catches up
      }
    });
  { auto original = std::move(sender); }
  // Each thread owns a copy of the sender and the original is already gone, so once the threads
  // have finished no sender is left and the collector's loop can end.
  for (std::thread& thread : threads) thread.join();
  // Each entry is the last sequence number plus one, 19999 + 1 = 20000, for each of the eight
  // senders.
  EXPECT_EQ(TwoThreadContext::wait(received), std::vector<int>(kSenders, kPerSender));
}

}  // namespace
}  // namespace hq::async

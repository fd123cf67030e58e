/*
 * Checks racing coroutines against each other, where one result is kept and the other branches are
 * cancelled. The result is a variant whose index names the winning branch. Helper coroutines
 * supply branches that wait without end, finish after a delay, are ready at once or throw, and a
 * flag set by a destructor shows whether a loser's frame has gone. The last test combines the race
 * with a bounded queue and a notifier under load from host threads.
 */
#include "async/first_of.h"

#include "async/bounded_queue.h"
#include "async/close_signal.h"
#include "async/task_notifier.h"
#include "two_thread_context.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace hq::async {
namespace {

using test_support::sleep_for;
using test_support::TwoThreadContext;
using namespace std::chrono_literals;

// Sets *unwound when the coroutine frame goes, however it ends.
struct UnwindFlag {
  std::atomic<bool>* unwound;
  // A destructor runs on return, on an exception and when a cancelled wait unwinds the frame, so
  // one store covers all these endings.
  ~UnwindFlag() { unwound->store(true); }
};

// The tests keep the signal alive and unset while this runs, so cancellation is the way out and
// the -1 is not expected as a result.
asio::awaitable<int> wait_forever(CloseSubscription never, std::atomic<bool>* unwound) {
  UnwindFlag flag{unwound};
  co_await never.changed();
  co_return -1;
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

asio::awaitable<std::string> ready_text(std::string text) { co_return text; }

TEST(FirstOf, ReturnsTheWinnerAfterTheLoserWasCancelledAndUnwound) {
  TwoThreadContext context;
  CloseSignal never;
  std::atomic<bool> unwound{false};
  auto race = [&]() -> asio::awaitable<bool> {
    // The endless wait comes first in the fixed order and is not ready, so the race has to move on
    // to the timed branch. That one wins after 1 ms with index 1.
    auto done = co_await first_of(BranchOrder::Fixed, wait_forever(never.subscribe(), &unwound),
                                  value_after(1ms, 42));
    EXPECT_EQ(done.index(), 1u);
    EXPECT_EQ(std::get<1>(done), 42);
    co_return unwound.load();  // read before anything else can run
  };
  EXPECT_TRUE(context.run(race()));
}

TEST(FirstOf, ALoserWaitingInARaceOfItsOwnUnwindsWithEveryBranchOfIt) {
  TwoThreadContext context;
  CloseSignal never;
  std::atomic<bool> first_unwound{false};
  std::atomic<bool> second_unwound{false};
  // When the outer timer wins, this coroutine is itself suspended in a race. The cancellation has
  // to pass through it to both inner waits, and both frames must be gone before the outer race
  // returns.
  auto inner_race = [&]() -> asio::awaitable<int> {
    auto done = co_await first_of(BranchOrder::Random, wait_forever(never.subscribe(), &first_unwound),
                                  wait_forever(never.subscribe(), &second_unwound));
    co_return done.index() == 0 ? std::get<0>(done) : std::get<1>(done);
  };
  auto race = [&]() -> asio::awaitable<bool> {
    auto done = co_await first_of(BranchOrder::Fixed, inner_race(), value_after(1ms, 7));
    EXPECT_EQ(done.index(), 1u);
    co_return first_unwound.load() && second_unwound.load();
  };
  EXPECT_TRUE(context.run(race()));
}

TEST(FirstOf, VoidBranchesYieldMonostateAndValuesKeepTheirType) {
  TwoThreadContext context;
  auto race = [&]() -> asio::awaitable<void> {
    // The first branch is started but cannot finish for an hour, so the ready text at index 1 wins
    // even though it comes later in the order.
    auto done = co_await first_of(BranchOrder::Fixed, sleep_for(1h), ready_text("ready"));
    EXPECT_EQ(done.index(), 1u);
    EXPECT_EQ(std::get<1>(done), "ready");
    auto timer = co_await first_of(BranchOrder::Random, sleep_for(1ms), sleep_for(1h));
    EXPECT_EQ(timer.index(), 0u);
    // A variant cannot hold void, so a branch without a result is represented by std::monostate.
    static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(timer)>, std::monostate>);
  };
  context.run(race());
}

TEST(FirstOf, FixedOrderPicksTheFirstReadyBranchAndNeverStartsTheRest) {
  TwoThreadContext context;
  CloseSignal a;
  CloseSignal b;
  // With both signals set and an item queued, all three branches are ready, and only the order can
  // decide between them.
  a.set();
  b.set();
  // Named rather than bound where a lambda captures them: clang 14 cannot
  // capture structured bindings.
  auto queue = BoundedQueue<int>::create(4);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  // The item is a witness: a receive that had been started would have taken it.
  EXPECT_EQ(sender.try_push(1), PushResult::Pushed);
  auto races = [&]() -> asio::awaitable<void> {
    // The queue holds a single item, so one wrongly started receive in any of the 100 rounds is
    // enough to fail the check after the loop.
    for (int i = 0; i < 100; ++i) {
      auto done = co_await first_of(BranchOrder::Fixed, a.subscribe().changed(), b.subscribe().changed(),
                                    receiver.receive());
      EXPECT_EQ(done.index(), 0u);
    }
  };
  context.run(races());
  // The ready receive was never started, so its item is still queued.
  EXPECT_EQ(receiver.try_receive(), std::optional<int>(1));
}

TEST(FirstOf, RandomOrderPicksEveryReadyBranchSometimes) {
  TwoThreadContext context;
  CloseSignal a;
  a.set();
  auto races = [&]() -> asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> wins{};
    // If each branch wins a third of the time, the chance that a given one never wins in 300
    // rounds is (2/3)^300, about 10^-53, so the check is not flaky in practice.
    for (int i = 0; i < 300; ++i) {
      auto done = co_await first_of(BranchOrder::Random, a.subscribe().changed(), ready_text("x"),
                                    a.subscribe().changed());
      ++wins[done.index()];
    }
    co_return wins;
  };
  const std::array<int, 3> wins = context.run(races());
  for (std::size_t branch = 0; branch < wins.size(); ++branch)
    EXPECT_GT(wins[branch], 0) << "branch " << branch;
}

asio::awaitable<int> fail_soon() {
  // The sleep lets the other branch start, whichever comes first in the random order. An immediate
  // throw could end the race before that branch had a frame to unwind, and its flag would stay
  // false.
  co_await sleep_for(1ms);
  throw std::runtime_error("branch failed");
}

TEST(FirstOf, AWinningExceptionIsRethrownAfterTheOthersUnwound) {
  TwoThreadContext context;
  CloseSignal never;
  std::atomic<bool> unwound{false};
  auto race = [&]() -> asio::awaitable<void> {
    co_await first_of(BranchOrder::Random, wait_forever(never.subscribe(), &unwound), fail_soon());
  };
  // The exception travels from the branch through the race and the future to this thread, so the
  // flag is read after the race has ended.
  EXPECT_THROW(context.run(race()), std::runtime_error);
  EXPECT_TRUE(unwound.load());
}

TEST(FirstOf, CancellingTheRaceCancelsEveryBranch) {
  TwoThreadContext context;
  CloseSignal never;
  std::array<std::atomic<bool>, 2> unwound{};
  auto outer = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // Here the race is the loser: the 1 ms timer beside it wins, and the operator cancels the
    // whole race from outside.
    auto done = co_await (first_of(BranchOrder::Fixed, wait_forever(never.subscribe(), &unwound[0]),
                                   wait_forever(never.subscribe(), &unwound[1])) ||
                          sleep_for(1ms));
    co_return done.index();
  };
  // The race's own branches take indexes 0 and 1, which leaves index 2 for the timer.
  EXPECT_EQ(context.run(outer()), 2u);  // `||` flattens the inner variant
  EXPECT_TRUE(unwound[0].load());
  EXPECT_TRUE(unwound[1].load());
}

// The stream writer's shape: a receive races a notifier on each wake-up while
// host threads push and notify. Receives that lose must leave their item
// queued, so every item arrives exactly once.
TEST(FirstOf, AReceiveThatLosesARaceLeavesItsItemQueued) {
  TwoThreadContext context;
  constexpr int kItems = 20000;
  auto queue = BoundedQueue<int>::create(64);
  auto& sender = queue.first;
  auto& receiver = queue.second;
  TaskNotifier notifier;
  auto consume = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      // Each turn takes a new ticket, and the random order lets the notifier win even while an
      // item is ready. That is the case in which a receive could lose its item.
      auto done = co_await first_of(BranchOrder::Random, notifier.prepare().wait(), receiver.receive());
      if (done.index() == 0) continue;
      std::optional<int> item = std::get<1>(std::move(done));
      // An empty optional marks the end of the queue, not a lost race, so the collected items are
      // complete here.
      if (!item) co_return got;
      got.push_back(*item);
    }
  };
  auto received = context.start(consume());
  // The sender moves into the closure and dies with it when the thread ends. This closes the
  // queue, and without it the consumer would wait for more items for ever.
  std::thread pusher([&, own = std::move(sender)]() mutable {
    for (int i = 0; i < kItems;) {
      // The number advances only after a successful push. With 20000 items and room for 64, a full
      // queue is expected, and the same number is then tried again.
      if (own.try_push(int(i)) == PushResult::Pushed)
        ++i;
      else
        std::this_thread::yield();
    }
  });
  // This loop ends once the receiver has finished, so the thread is joined only after the
  // consumer's result has arrived.
  std::thread notifying([&] {
    while (!receiver.finished()) notifier.notify_all();
  });
  pusher.join();
  std::vector<int> got = TwoThreadContext::wait(received);
  notifying.join();
  ASSERT_EQ(got.size(), std::size_t(kItems));
  // Equal size together with got[i] == i rules out lost, repeated and reordered items.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace hq::async

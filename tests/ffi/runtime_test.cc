// Opening and closing runtimes, handles, the call gate and the executor.
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime_fixture.h"
#include "worker_threads.h"

namespace hq::ffi::test {
namespace {

using RuntimeOpenCloseTest = RuntimeTest;

TEST(RuntimeOpen, NullOutPointerIsRefused) {
  EXPECT_EQ(halvora_quic_runtime_open(nullptr), HALVORA_QUIC_ERR_INVALID);
}

// The fixture relies on this: its close() sets runtime_ to null, so TearDown after an early close
// passes null here.
TEST(RuntimeClose, NullRuntimeIsIgnored) { halvora_quic_runtime_close(nullptr); }

TEST(RuntimeOpen, TwoRuntimesAreIndependent) {
  halvora_quic_runtime* first = nullptr;
  halvora_quic_runtime* second = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&first), HALVORA_QUIC_OK);
  ASSERT_EQ(halvora_quic_runtime_open(&second), HALVORA_QUIC_OK);
  ASSERT_NE(first, second);

  // Drawing 1 and 2 from the first runtime must not move the second one's counter, which still
  // begins at 1.
  EXPECT_EQ(next_handle(*first->shared), 1u);
  EXPECT_EQ(next_handle(*first->shared), 2u);
  EXPECT_EQ(next_handle(*second->shared), 1u) << "each runtime starts its handles at 1";

  // The error text and the event go into the first runtime alone. The second then has to answer 0
  // for its error text and find no event.
  set_last_error(*first->shared, "first only");
  push_event(*first->shared, record_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED), {});
  char text[16];
  EXPECT_EQ(halvora_quic_last_error(second, text, sizeof text), 0);
  halvora_quic_event event{};
  EXPECT_EQ(halvora_quic_next_event(second, 0, &event, nullptr, 0, nullptr), HALVORA_QUIC_NO_EVENT);

  halvora_quic_runtime_close(first);
  EXPECT_EQ(halvora_quic_last_error(second, text, sizeof text), 0) << "the other runtime keeps working";
  halvora_quic_runtime_close(second);
}

TEST_F(RuntimeOpenCloseTest, HandlesAreUniqueAcrossThreadsAndNeverZero) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // The outer vector gets its full size up front and each thread appends only to its own inner
  // vector, so the drawing needs no lock here and contention falls on next_handle alone.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(next_handle(shared()));
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& handles : drawn) all.insert(handles.begin(), handles.end());
  // Four threads drawing 1000 handles each give 4000 values. A set of 4000 with smallest 1 and
  // largest 4000 leaves no room for a repeat, a gap or a zero; one duplicate would shrink it to
  // 3999.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST(RuntimeExecutor, RunsExactlyTwoNamedWorkersThatStopAtClose) {
  // The count is not tied to a runtime, so workers left by an earlier test would distort the
  // numbers below.
  ASSERT_EQ(count_worker_threads(), 0);
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  // New threads may not be countable the moment open returns, so this count is polled. After close
  // a single look has to do, since joined threads are gone.
  EXPECT_TRUE(eventually([] { return count_worker_threads() == 2; })) << count_worker_threads();
  halvora_quic_runtime_close(runtime);
  EXPECT_EQ(count_worker_threads(), 0) << "close joins the workers";
}

TEST_F(RuntimeOpenCloseTest, TasksRunOnTheWorkers) {
  std::promise<std::thread::id> ran_on;
  {
    // The braces release the executor slot before the wait below, so the lock is not held while
    // the handler runs.
    auto executor = shared().executor.lock();
    asio::post((*executor)->get_executor(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  }
  auto id = ran_on.get_future();
  ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
  // A different id shows that the handler was not run inside post by the calling thread.
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

// A task waiting far in the future, holding a reference to the runtime the
// way every task does.
asio::awaitable<void> wait_an_hour(std::shared_ptr<RuntimeShared> shared, std::shared_ptr<int> alive) {
  // Both parameters live in the coroutine frame, so their references last until the frame is
  // destroyed, whether or not the timer ever fires.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  (void)shared;
  (void)alive;
}

TEST(RuntimeClose, CancelsWaitingTasksAndReleasesTheirReferences) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  // Weak pointers watch both objects without keeping them alive, so expired() tells whether others
  // have let go.
  std::weak_ptr<RuntimeShared> shared = runtime->shared;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> task_frame = alive;
  {
    auto executor = runtime->shared->executor.lock();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE((*executor)->spawn((*executor)->make_strand(), wait_an_hour(runtime->shared, alive)));
  }
  // Without the test's own reference, the three task frames alone keep the int alive, and one
  // frame left over would show below.
  alive.reset();
  const auto start = Clock::now();
  finishes_within(10s, [&] { halvora_quic_runtime_close(runtime); });
  EXPECT_LT(Clock::now() - start, kExecutorShutdownLimit) << "cancelled, not waited out";
  // RuntimeShared holds the executor and the waiting tasks hold RuntimeShared. This cycle lasts
  // until the frames are destroyed, so both checks have to pass for nothing to leak.
  EXPECT_TRUE(task_frame.expired()) << "the tasks' frames were destroyed";
  EXPECT_TRUE(shared.expired()) << "RuntimeShared goes with its last reference";
}

TEST_F(RuntimeOpenCloseTest, RefusesToSpawnOnceShutdownHasBegun) {
  // The lock ends with the test body, before TearDown closes a runtime whose executor has already
  // been shut down.
  auto executor = shared().executor.lock();
  (*executor)->shutdown(1s);
  // The null pointer does no harm, because the coroutine only holds it. When spawning is refused,
  // the body never starts.
  EXPECT_FALSE((*executor)->spawn((*executor)->make_strand(), wait_an_hour(runtime_->shared, nullptr)));
}

TEST(RuntimeClose, WakesAThreadWaitingWithoutLimit) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  // Used only for polling before the close, since RuntimeShared goes away with its last reference.
  RuntimeShared& shared = *runtime->shared;
  auto waiter = std::async(std::launch::async, [&] {
    halvora_quic_event event{};
    std::uint32_t length = 77;
    const auto result = halvora_quic_next_event(runtime, -1, &event, nullptr, 0, &length);
    // A wait ended by closing reports the same as an empty poll: no event, and a length of 0 in
    // place of the 77.
    EXPECT_EQ(length, 0u);
    return result;
  });
  // Closing before the waiter is inside would have its call refused with ERR_INVALID, and no
  // wake-up would be tested.
  ASSERT_TRUE(eventually([&] { return shared.events.waiting_host_threads() == 1; }));
  finishes_within(10s, [&] { halvora_quic_runtime_close(runtime); });
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), HALVORA_QUIC_NO_EVENT);
}

TEST(RuntimeClose, RefusesCallsOnceClosingAndWaitsForCallsInFlight) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  // Takes by hand the admission that a running call holds, which keeps the close from finishing
  // for as long as the test needs.
  auto in_flight = enter_runtime(runtime);
  ASSERT_TRUE(in_flight);
  std::weak_ptr<RuntimeShared> shared = runtime->shared;

  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    halvora_quic_runtime_close(runtime);
    close_returned = true;
  });
  // Closing is set while the admitted call still runs.
  ASSERT_TRUE(eventually([&] {
    // The closer thread changes the gate, so it is read under its lock. The guard ends with each
    // poll, which lets the closer take the lock in between.
    std::lock_guard lock(runtime->gate_lock);
    return runtime->gate.closing;
  }));
  halvora_quic_event event{};
  char text[8];
  // The runtime pointer can still be used here only because in_flight holds up the close.
  EXPECT_EQ(halvora_quic_next_event(runtime, 0, &event, nullptr, 0, nullptr), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_last_error(runtime, text, sizeof text), HALVORA_QUIC_ERR_INVALID);
  EXPECT_FALSE(enter_runtime(runtime));
  EXPECT_FALSE(close_returned.load()) << "close waits for the call in flight";

  // The admitted call still works: the queue is closed, so it returns at
  // once instead of waiting.
  EXPECT_EQ(in_flight->shared().events.take(-1, &event, nullptr, 0, nullptr).result, HALVORA_QUIC_NO_EVENT);
  // This has to come before the join: the closer waits for the admission to end, so joining first
  // would deadlock.
  in_flight.reset();
  closer.join();
  EXPECT_TRUE(close_returned.load());
  EXPECT_TRUE(shared.expired());
}

TEST(RuntimeClose, EventsProducedDuringShutdownAreDiscarded) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  auto in_flight = enter_runtime(runtime);
  std::thread closer([&] { halvora_quic_runtime_close(runtime); });
  // The push has to follow the closing of the queue, as an event pushed earlier would be stored
  // like any other.
  ASSERT_TRUE(eventually([&] { return in_flight->shared().events.closed(); }));
  push_event(in_flight->shared(), record_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED), bytes(4));
  EXPECT_EQ(in_flight->shared().events.size(), 0u);
  in_flight.reset();
  closer.join();
}

TEST(RuntimeClose, SkipsAFaultedExecutorSlotAndStopsItWithRuntimeShared) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  ASSERT_TRUE(eventually([] { return count_worker_threads() == 2; }));
  // The exception unwinds through the slot's guard while the lock is held, and that is what marks
  // the slot as faulted.
  try {
    auto slot = runtime->shared->executor.lock();
    throw std::runtime_error("fault while the executor slot is locked");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(runtime->shared->executor.faulted());
  std::weak_ptr<RuntimeShared> shared = runtime->shared;
  finishes_within(10s, [&] { halvora_quic_runtime_close(runtime); });
  EXPECT_TRUE(shared.expired());
  // Close has to end the workers even with the slot faulted. They go together with RuntimeShared,
  // so no polling is needed once it has expired.
  EXPECT_EQ(count_worker_threads(), 0);
}

TEST(RuntimeClose, SkipsAFaultedEndpointTable) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  try {
    auto table = runtime->shared->endpoints.lock();
    throw std::runtime_error("fault while the endpoint table is locked");
  } catch (const std::runtime_error&) {
  }
  // A lookup in a faulted table has to return, not throw or block. No endpoint was registered, so
  // null is the answer.
  EXPECT_EQ(find_entry(runtime->shared->endpoints, 1), nullptr);
  finishes_within(10s, [&] { halvora_quic_runtime_close(runtime); });
}

}  // namespace
}  // namespace hq::ffi::test

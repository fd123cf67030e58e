// Shutdown does not wait longer than the executor limit for a task that
// does not yield; the worker running it is left detached and the runtime's
// state goes once that task lets go.
#include <asio/post.hpp>
#include <future>

#include "runtime_fixture.h"
#include "worker_threads.h"

namespace hq::ffi::test {
namespace {

TEST(ExecutorLimit, CloseReturnsAfterTheLimitWhileATaskStillRuns) {
  halvora_quic_runtime* runtime = nullptr;
  ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
  std::weak_ptr<RuntimeShared> shared = runtime->shared;
  std::promise<void> release;
  std::promise<void> running;
  {
    auto executor = runtime->shared->executor.lock();
    asio::post((*executor)->get_executor(),
               [holder = runtime->shared, &running, released = release.get_future()] {
                 running.set_value();
                 released.wait();  // a task that does not yield
               });
  }
  running.get_future().wait();

  const auto start = Clock::now();
  finishes_within(30s, [&] { halvora_quic_runtime_close(runtime); });
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, kExecutorShutdownLimit - 100ms);
  EXPECT_LT(elapsed, kExecutorShutdownLimit + 10s);
  EXPECT_EQ(count_worker_threads(), 1) << "the idle worker was joined, the busy one detached";
  EXPECT_FALSE(shared.expired()) << "the running task still holds RuntimeShared";

  release.set_value();
  EXPECT_TRUE(eventually([&] { return shared.expired() && count_worker_threads() == 0; }));
}

}  // namespace
}  // namespace hq::ffi::test

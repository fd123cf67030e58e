// The containment frame and locks left behind by a fault.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "ffi/containment.h"
#include "runtime/executor.h"
#include "runtime/guarded.h"
#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

TEST(Containment, PassesResultsThrough) {
  EXPECT_EQ(contain([]() -> std::int32_t { return 7; }), 7);
  EXPECT_EQ(contain([]() -> std::int32_t { return HALVORA_QUIC_ERR_INVALID; }), HALVORA_QUIC_ERR_INVALID);
}

TEST(Containment, AnyFaultBecomesInternalError) {
  EXPECT_EQ(contain([]() -> std::int32_t { throw std::logic_error("unexpected state"); }),
            HALVORA_QUIC_ERR_INTERNAL);
  EXPECT_EQ(contain([]() -> std::int32_t { throw 42; }), HALVORA_QUIC_ERR_INTERNAL);
  bool ran = false;
  contain_void([&] {
    ran = true;
    throw std::runtime_error("in a close function");
  });
  EXPECT_TRUE(ran);
}

TEST(ContainmentDeathTest, ExhaustedMemoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(contain([]() -> std::int32_t { throw std::bad_alloc(); }), "");
  EXPECT_DEATH(contain_void([] { throw std::bad_alloc(); }), "");
}

TEST(ContainmentDeathTest, ExhaustedMemoryInATaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any other fault ends only the task.
  {
    Executor executor;
    ASSERT_TRUE(executor.spawn(executor.make_strand(), []() -> asio::awaitable<void> {
      throw std::logic_error("unexpected state");
      co_return;
    }()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (executor.failed_tasks() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(executor.failed_tasks(), 1u);
  }
  EXPECT_DEATH(
      {
        Executor executor;
        executor.spawn(executor.make_strand(), []() -> asio::awaitable<void> {
          throw std::bad_alloc();
          co_return;
        }());
        // The task ends the process; this wait is only a bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      },
      "");
}

TEST(Guarded, AFaultWhileLockedMarksTheValueButLeavesTheLockUsable) {
  Guarded<std::string> guarded;
  EXPECT_FALSE(guarded.faulted());
  try {
    auto value = guarded.lock();
    *value = "half";
    throw std::runtime_error("fault while locked");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.faulted());
  auto value = guarded.lock();  // would deadlock if the fault had kept the lock
  EXPECT_EQ(*value, "half");
}

TEST(Guarded, AFaultThatBeganBeforeLockingDoesNotMark) {
  Guarded<int> guarded;
  struct LocksWhileUnwinding {
    Guarded<int>& guarded;
    ~LocksWhileUnwinding() { *guarded.lock() = 1; }
  };
  try {
    LocksWhileUnwinding locker{guarded};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(guarded.faulted());
  EXPECT_EQ(*guarded.lock(), 1);
}

}  // namespace
}  // namespace hq::ffi::test

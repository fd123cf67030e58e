// The containment frame and locks left behind by a fault.
#include <stdexcept>
#include <string>

#include "ffi/containment.h"
#include "ffi/guarded.h"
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

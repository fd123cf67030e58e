#include "runtime/spin_policy.h"

#include "runtime/event_queue.h"
#include "runtime/event_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace hq::runtime {
namespace {

using Clock = SpinPolicy::Clock;
using std::chrono::microseconds;

TEST(CpuQuota, CgroupV2Lines) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> processors;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u},  {"150000 100000", 2u},
      {"50000 100000\n", 1u},         {"100000", std::nullopt}, {"abc 100000", std::nullopt},
      {"100000 0", std::nullopt},     {"", std::nullopt},       {"-1 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(processors_from_cpu_max(c.text), c.processors) << c.text;
}

TEST(CpuQuota, CgroupV1Files) {
  EXPECT_EQ(processors_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(processors_from_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(processors_from_cfs("x", "100000"), std::nullopt);
}

TEST(CpuQuota, UsableProcessorsFollowTheAffinityMask) {
  EXPECT_GE(usable_processors(), 1u);
#if defined(__linux__)
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_LE(usable_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_processors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
#endif
}

TEST(SpinPolicy, GivesUpSpinningThatFindsNothingAndResumesWhenWorkFollowsClosely) {
  SpinPolicy policy(4);
  const auto window = microseconds(50);
  const auto t = Clock::now();
  EXPECT_EQ(policy.spin_for(window, 1), window);
  for (int i = 0; i < SpinPolicy::kPatience; ++i) policy.note_idle_ended(t, window, t + microseconds(500));
  EXPECT_EQ(policy.spin_for(window, 1), Clock::duration::zero());
  // Work that came inside the window, even to a sleeping worker, shows
  // that spinning would have paid.
  policy.note_idle_ended(t, window, t + microseconds(20));
  EXPECT_EQ(policy.spin_for(window, 1), window);
}

TEST(SpinPolicy, StopsWhileThreadsMostlyOutnumberProcessors) {
  SpinPolicy policy(2);
  const auto window = microseconds(50);
  EXPECT_FALSE(policy.crowded(2));
  EXPECT_TRUE(policy.crowded(3));
  // Now and then crowded: spinning goes on, yielding meanwhile.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(policy.spin_for(window, i % 3 == 0 ? 3 : 1), window);
  int spins = 0;
  for (int i = 0; i < 64; ++i) spins += policy.spin_for(window, 5) != Clock::duration::zero();
  EXPECT_LT(spins, 16);
  EXPECT_EQ(policy.spin_for(window, 5), Clock::duration::zero());
  // Room again: spinning comes back.
  for (int i = 0; i < 32; ++i) policy.spin_for(window, 1);
  EXPECT_EQ(policy.spin_for(window, 1), window);
}

TEST(ProcessorDemand, EventQueueCountsItsHostThreadExceptWhileItSleeps) {
  const unsigned before = ProcessorDemand::now();
  {
    EventQueue queue;
    EXPECT_EQ(ProcessorDemand::now(), before + 1);
    std::thread host([&] {
      halvora_quic_event event;
      std::uint32_t length = 0;
      queue.take(-1, &event, nullptr, 0, &length);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queue.waiting_host_threads() == 0 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ProcessorDemand::now(), before);
    queue.push(record_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED), {});
    host.join();
    EXPECT_EQ(ProcessorDemand::now(), before + 1);
  }
  EXPECT_EQ(ProcessorDemand::now(), before);
}

}  // namespace
}  // namespace hq::runtime

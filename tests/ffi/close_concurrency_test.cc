// Several host threads calling into one runtime while another thread closes
// it, with executor tasks producing events at the same time. Meant for the
// sanitizer build: no fault, no hang, and every call that arrives after
// closing began is refused.
//
// The host threads stop only after each has seen a refusal; an extra
// admitted call held by the test keeps close from returning until then, so
// no call can begin after close has returned.
#include <asio/post.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

// Keeps posting itself, pushing one lifecycle event each time, until the
// queue closes.
void produce_until_closed(std::shared_ptr<RuntimeShared> shared, asio::io_context::executor_type executor) {
  push_event(*shared, record_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED), bytes(8));
  if (shared->events.closed()) return;
  asio::post(executor, [shared, executor] { produce_until_closed(shared, executor); });
}

TEST(CloseConcurrency, HostCallsRacingWithCloseEndCleanly) {
  constexpr int kRounds = 20;
  constexpr int kHostThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    halvora_quic_runtime* runtime = nullptr;
    ASSERT_EQ(halvora_quic_runtime_open(&runtime), HALVORA_QUIC_OK);
    {
      auto executor = runtime->shared->executor.lock();
      const auto ex = (*executor)->get_executor();
      for (int i = 0; i < 2; ++i)
        asio::post(ex, [shared = runtime->shared, ex] { produce_until_closed(shared, ex); });
    }

    auto held = enter_runtime(runtime);
    ASSERT_TRUE(held);
    std::atomic<int> started{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
      hosts.emplace_back([&, t] {
        ++started;
        std::uint8_t payload[16];
        char text[32];
        halvora_quic_event event{};
        for (;;) {
          std::int32_t result;
          if (t % 3 == 0) {
            result = halvora_quic_last_error(runtime, text, sizeof text);
            if (result != HALVORA_QUIC_ERR_INVALID && result != 0) ++unexpected;
          } else {
            // Some wait without limit: close must wake them.
            const std::int32_t timeout = t % 3 == 1 ? -1 : 1;
            result = halvora_quic_next_event(runtime, timeout, &event, payload, sizeof payload, nullptr);
            if (result != HALVORA_QUIC_ERR_INVALID && result != HALVORA_QUIC_EVENT_READY &&
                result != HALVORA_QUIC_NO_EVENT)
              ++unexpected;
          }
          if (result == HALVORA_QUIC_ERR_INVALID) return;
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == kHostThreads; }));
    std::thread closer([&] { halvora_quic_runtime_close(runtime); });
    finishes_within(20s, [&] {
      for (auto& host : hosts) host.join();
    });
    held.reset();
    finishes_within(20s, [&] { closer.join(); });
    EXPECT_EQ(unexpected.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace hq::ffi::test

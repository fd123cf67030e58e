#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/event_queue.h"
#include "runtime/event_records.h"

namespace hq::runtime {
namespace {

using Clock = std::chrono::steady_clock;

std::int32_t take_within(EventQueue& queue, std::int32_t timeout_ms) {
  halvora_quic_event event{};
  std::uint32_t length = 0;
  return queue.take(timeout_ms, &event, nullptr, 0, &length).result;
}

void wait_until_asleep(EventQueue& queue) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (queue.waiting_host_threads() == 0 && Clock::now() < deadline) std::this_thread::yield();
}

// A host woken ahead finds nothing, waits again, and is still woken by the
// event that follows: a wake-up ahead must not count it as reached.
TEST(WakeAhead, AHostWokenForNothingStillGetsTheNextEvent) {
  const int rounds[] = {1, 2, 5};
  for (int ahead : rounds) {
    EventQueue::WakeAheadScope scope;
    EventQueue queue;
    // This thread becomes the queue's feeder by queueing an event.
    queue.push(record_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED), {});
    ASSERT_EQ(take_within(queue, 0), HALVORA_QUIC_EVENT_READY);

    std::int32_t result = -1;
    bool in_time = false;
    std::thread host([&] {
      const auto start = Clock::now();
      result = take_within(queue, 10000);
      in_time = Clock::now() - start < std::chrono::seconds(5);
    });
    wait_until_asleep(queue);
    for (int i = 0; i < ahead; ++i) EventQueue::wake_ahead_on_this_thread();
    wait_until_asleep(queue);
    queue.push(record_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED), {});
    host.join();
    EXPECT_EQ(result, HALVORA_QUIC_EVENT_READY) << ahead << " wake-ups ahead";
    EXPECT_TRUE(in_time) << ahead << " wake-ups ahead";
  }
}

// A thread that never queued an event has nothing to wake.
TEST(WakeAhead, AThreadThatFedNoQueueWakesNothing) {
  std::thread other([] {
    EventQueue::WakeAheadScope scope;
    EventQueue::wake_ahead_on_this_thread();
  });
  other.join();
  EventQueue queue;
  EXPECT_EQ(take_within(queue, 0), HALVORA_QUIC_NO_EVENT);
}

}  // namespace
}  // namespace hq::runtime

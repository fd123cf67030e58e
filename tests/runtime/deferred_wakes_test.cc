#include "runtime/deferred_wakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/event_queue.h"
#include "runtime/event_records.h"

namespace hq::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// A host thread waiting on the queue up to 10 s, and what it took: an
// event taken after a lost wake-up comes only with the timeout.
struct Waiter {
  explicit Waiter(EventQueue& queue)
      : thread([&queue, this] {
          std::uint32_t length = 0;
          const auto start = Clock::now();
          result = queue.take(10000, &event, nullptr, 0, &length).result;
          woken_in_time = Clock::now() - start < std::chrono::seconds(5);
        }) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (queue.waiting_host_threads() == 0 && Clock::now() < deadline) std::this_thread::yield();
  }
  std::thread thread;
  halvora_quic_event event{};
  std::int32_t result = -1;
  bool woken_in_time = false;
};

TEST(DeferredWakes, EventsQueuedInsideReachAWaitingHostOnceFlushed) {
  struct Case {
    const char* name;
    bool bounded;
    bool flush_urgent_only;
  };
  const Case cases[] = {
      {"lifecycle event, full flush", false, false},
      {"stream data, urgent flush", true, true},
  };
  for (const Case& c : cases) {
    EventQueue queue;
    Waiter waiter(queue);
    {
      DeferredWakes wakes;
      ASSERT_EQ(DeferredWakes::current(), &wakes);
      halvora_quic_event event =
          record_of_kind(c.bounded ? HALVORA_QUIC_EVENT_STREAM_DATA : HALVORA_QUIC_EVENT_STREAM_OPENED);
      Payload none;
      if (c.bounded)
        ASSERT_EQ(queue.try_push_bounded(event, none), EventQueue::BoundedAdmission::queued);
      else
        queue.push(event, {});
      if (c.flush_urgent_only)
        wakes.flush_urgent();
      else
        wakes.flush();
      waiter.thread.join();
    }
    EXPECT_EQ(DeferredWakes::current(), nullptr) << c.name;
    EXPECT_EQ(waiter.result, HALVORA_QUIC_EVENT_READY) << c.name;
    EXPECT_TRUE(waiter.woken_in_time) << c.name;
  }
}

TEST(DeferredWakes, ACollectorGoneFlushesAndRestoresTheOuterOne) {
  EventQueue queue;
  Waiter waiter(queue);
  DeferredWakes outer;
  {
    DeferredWakes inner;
    queue.push(record_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED), {});
    // Not urgent: stays with the collector until it goes.
    inner.flush_urgent();
  }
  EXPECT_EQ(DeferredWakes::current(), &outer);
  waiter.thread.join();
  EXPECT_EQ(waiter.result, HALVORA_QUIC_EVENT_READY);
  EXPECT_TRUE(waiter.woken_in_time);
}

}  // namespace
}  // namespace hq::runtime

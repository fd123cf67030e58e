// push_event_bounded: a producer task waits while BOUNDED_EVENT_LIMIT bounded
// events are queued, gets in when the host takes one, and gives up when the
// runtime shuts down or its connection or stream closes.
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "async/close_signal.h"
#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

enum Outcome : int { kPending = -1, kDiscarded = 0, kQueued = 1 };

// Holds no strand: a strand must not outlive its io_context, and a test may
// look at the outcome after the runtime is closed.
struct Producer {
  std::atomic<int> outcome{kPending};
};

class BoundedPushTest : public RuntimeTest {
 protected:
  asio::io_context::executor_type executor() { return (*shared().executor.lock())->get_executor(); }

  BoundedEventTarget target(bool stream) {
    BoundedEventTarget target{
        CloseMarks{stream_map_lock_, connection_closed_, stream ? &stream_closed_ : nullptr},
        connection_signal_->subscribe(), std::nullopt};
    if (stream) target.stream_reset = stream_reset_.subscribe();
    return target;
  }

  // Starts a producer and returns once its first admission attempt is over:
  // the attempt runs before the producer first suspends, and the probe posted
  // behind it on the same strand runs only after that.
  std::shared_ptr<Producer> spawn(bool stream = true, bool extra = false) {
    auto executor = shared().executor.lock();
    auto producer = std::make_shared<Producer>();
    const auto strand = (*executor)->make_strand();
    std::optional<async::CloseSubscription> extra_signal;
    if (extra) extra_signal = extra_.subscribe();
    const auto event =
        event_of_kind(stream ? HALVORA_QUIC_EVENT_STREAM_DATA : HALVORA_QUIC_EVENT_DATAGRAM, stream ? 9 : 0);
    EXPECT_TRUE((*executor)->spawn(
        strand, produce(producer, runtime_->shared, target(stream), std::move(extra_signal), event)));
    std::promise<void> probed;
    asio::post(strand, [&] { probed.set_value(); });
    EXPECT_EQ(probed.get_future().wait_for(10s), std::future_status::ready);
    return producer;
  }

  static asio::awaitable<void> produce(std::shared_ptr<Producer> producer,
                                       std::shared_ptr<RuntimeShared> shared, BoundedEventTarget target,
                                       std::optional<async::CloseSubscription> extra_signal,
                                       halvora_quic_event event) {
    const bool queued = co_await push_event_bounded(std::move(shared), std::move(target),
                                                    std::move(extra_signal), event, bytes(4));
    producer->outcome = queued ? kQueued : kDiscarded;
  }

  void fill_to_the_bound() {
    for (std::uint64_t i = 0; i < BOUNDED_EVENT_LIMIT; ++i) {
      Payload payload = bytes(1);
      ASSERT_EQ(admit_bounded_event(shared(), CloseMarks{stream_map_lock_, connection_closed_, nullptr},
                                    event_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), payload),
                BoundedAdmission::queued);
    }
  }

  std::int32_t take_one() {
    halvora_quic_event event{};
    std::uint8_t buffer[8];
    return halvora_quic_next_event(runtime_, 0, &event, buffer, sizeof buffer, nullptr);
  }

  static bool finishes_as(const std::shared_ptr<Producer>& producer, int outcome) {
    return eventually([&] { return producer->outcome.load() != kPending; }) &&
           producer->outcome.load() == outcome;
  }

  std::mutex stream_map_lock_;
  std::atomic<bool> connection_closed_{false};
  std::atomic<bool> stream_closed_{false};
  std::optional<async::CloseSignal> connection_signal_{std::in_place};
  async::CloseSignal stream_reset_;
  async::CloseSignal extra_;
};

TEST_F(BoundedPushTest, QueuesAtOnceBelowTheBound) {
  auto producer = spawn();
  EXPECT_TRUE(finishes_as(producer, kQueued));
  EXPECT_EQ(shared().events.bounded_count(), 1u);
}

TEST_F(BoundedPushTest, WaitsAtTheBoundAndOneRemovalLetsExactlyOneMoreIn) {
  fill_to_the_bound();
  auto first = spawn();
  auto second = spawn();
  EXPECT_EQ(first->outcome.load(), kPending);
  EXPECT_EQ(second->outcome.load(), kPending);

  ASSERT_EQ(take_one(), HALVORA_QUIC_EVENT_READY);
  ASSERT_TRUE(
      eventually([&] { return first->outcome.load() == kQueued || second->outcome.load() == kQueued; }));
  EXPECT_EQ(shared().events.bounded_count(), BOUNDED_EVENT_LIMIT);
  EXPECT_NE(first->outcome.load() == kQueued, second->outcome.load() == kQueued) << "exactly one got in";

  // The other is still waiting, not lost.
  ASSERT_EQ(take_one(), HALVORA_QUIC_EVENT_READY);
  EXPECT_TRUE(
      eventually([&] { return first->outcome.load() == kQueued && second->outcome.load() == kQueued; }));
}

TEST_F(BoundedPushTest, LifecycleEventsQueueWhileAProducerWaits) {
  fill_to_the_bound();
  auto producer = spawn();
  push(event_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED, 9));
  push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  EXPECT_EQ(shared().events.size(), BOUNDED_EVENT_LIMIT + 2);
  EXPECT_EQ(producer->outcome.load(), kPending);
}

enum class GiveUpCause {
  connection_signal_set,
  connection_signal_gone,
  stream_reset,
  extra_signal,
  connection_marked_closed,
  stream_marked_closed,
};

struct GiveUpCase {
  const char* name;
  GiveUpCause cause;
  bool stream;
  bool extra;
};

void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class BoundedPushGiveUpTest : public BoundedPushTest, public ::testing::WithParamInterface<GiveUpCase> {
 protected:
  // Marks set as a teardown sets them, then room appears: the producer must
  // re-check the marks rather than take the room.
  void mark_closed_then_make_room(std::atomic<bool>& mark) {
    {
      std::lock_guard lock(stream_map_lock_);
      mark = true;
    }
    ASSERT_EQ(take_one(), HALVORA_QUIC_EVENT_READY);
  }

  void cause(GiveUpCause cause) {
    switch (cause) {
      case GiveUpCause::connection_signal_set:
        return connection_signal_->set();
      case GiveUpCause::connection_signal_gone:
        return connection_signal_.reset();
      case GiveUpCause::stream_reset:
        return stream_reset_.set();
      case GiveUpCause::extra_signal:
        return extra_.set();
      case GiveUpCause::connection_marked_closed:
        return mark_closed_then_make_room(connection_closed_);
      case GiveUpCause::stream_marked_closed:
        return mark_closed_then_make_room(stream_closed_);
    }
  }
};

TEST_P(BoundedPushGiveUpTest, WaitingProducerCompletesFalse) {
  const GiveUpCase& c = GetParam();
  fill_to_the_bound();
  auto producer = spawn(c.stream, c.extra);
  ASSERT_EQ(producer->outcome.load(), kPending);
  cause(c.cause);
  EXPECT_TRUE(finishes_as(producer, kDiscarded));
  EXPECT_LE(shared().events.bounded_count(), BOUNDED_EVENT_LIMIT);
  EXPECT_EQ(shared().events.size(), shared().events.bounded_count()) << "nothing was added";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BoundedPushGiveUpTest,
    ::testing::Values(GiveUpCase{"connection_signal_set", GiveUpCause::connection_signal_set, true, false},
                      GiveUpCase{"connection_signal_gone", GiveUpCause::connection_signal_gone, false, false},
                      GiveUpCase{"stream_reset", GiveUpCause::stream_reset, true, false},
                      GiveUpCase{"extra_signal", GiveUpCause::extra_signal, false, true},
                      GiveUpCase{"connection_marked_closed", GiveUpCause::connection_marked_closed, false,
                                 false},
                      GiveUpCase{"stream_marked_closed", GiveUpCause::stream_marked_closed, true, false}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.name); });

TEST_F(BoundedPushTest, AlreadySetSignalsDiscardWithoutQueueing) {
  stream_reset_.set();
  auto producer = spawn();
  EXPECT_TRUE(finishes_as(producer, kDiscarded));
  EXPECT_EQ(shared().events.size(), 0u);
}

TEST_F(BoundedPushTest, RuntimeShutdownMakesWaitingProducersGiveUp) {
  fill_to_the_bound();
  auto producer = spawn();
  auto datagram_producer = spawn(false);
  // An admitted call holds close before it stops the executor, so the
  // producers' completions are seen rather than cancelled.
  auto in_flight = enter_runtime(runtime_);
  ASSERT_TRUE(in_flight);
  std::thread closer([runtime = runtime_] { halvora_quic_runtime_close(runtime); });
  runtime_ = nullptr;
  EXPECT_TRUE(finishes_as(producer, kDiscarded));
  EXPECT_TRUE(finishes_as(datagram_producer, kDiscarded));
  EXPECT_EQ(in_flight->shared().events.bounded_count(), BOUNDED_EVENT_LIMIT);
  in_flight.reset();
  closer.join();
}

}  // namespace
}  // namespace hq::ffi::test

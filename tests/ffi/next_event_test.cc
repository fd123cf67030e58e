// halvora_quic_next_event: results, payload hand-over, timing and waking.
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

using NextEventTest = RuntimeTest;

// Differs from each length these tests expect, the largest being 44, so a surviving 77 shows that
// the call left payload_len_out alone.
constexpr std::uint32_t kUntouched = 77;

TEST_F(NextEventTest, PollOnEmptyQueueReturnsNoEventAndZeroLength) {
  // The odd kind 0xabab would be lost if the call wrote to event_out. The length is treated the
  // other way round: it has to change from 77 to 0 although no event was delivered.
  halvora_quic_event event = event_of_kind(0xabab);
  std::uint32_t length = kUntouched;
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), buffer.size(), &length),
            HALVORA_QUIC_NO_EVENT);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(event.kind, 0xababu);
}

TEST_F(NextEventTest, BadArgumentsReturnInvalidAndWriteNothing) {
  std::array<std::uint8_t, 8> buffer{};
  halvora_quic_event event{};
  // Each row breaks one rule and keeps the other arguments valid, so a refusal can be put down to
  // that rule alone.
  struct Case {
    const char* name;
    halvora_quic_event* event_out;
    std::uint8_t* payload_buf;
    std::int32_t payload_cap;
  };
  const Case cases[] = {
      {"event_out NULL", nullptr, buffer.data(), 8},
      {"negative capacity", &event, buffer.data(), -1},
      {"buffer NULL with capacity", &event, nullptr, 4},
  };
  // With an event waiting, a call that took it before checking its arguments would leave the queue
  // empty and fail the size check at the end.
  push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  for (const Case& c : cases) {
    std::uint32_t length = kUntouched;
    EXPECT_EQ(halvora_quic_next_event(runtime_, 0, c.event_out, c.payload_buf, c.payload_cap, &length),
              HALVORA_QUIC_ERR_INVALID)
        << c.name;
    EXPECT_EQ(length, kUntouched) << c.name;
  }
  // A null buffer with capacity 0 and a null length pointer are both accepted elsewhere in these
  // tests, so the null runtime is the one thing wrong here.
  EXPECT_EQ(halvora_quic_next_event(nullptr, 0, &event, nullptr, 0, nullptr), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(shared().events.size(), 1u) << "the queued event stays";
}

TEST_F(NextEventTest, DeliversEveryFieldAndThePayload) {
  halvora_quic_event sent = event_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  sent.code = 0;
  // Neighbouring bytes differ (0xc0, 0xc1, 0xc2 and so on), so a shifted or shortened copy of
  // peer_id fails the memcmp below.
  for (std::size_t i = 0; i < sizeof sent.peer_id; ++i) sent.peer_id[i] = static_cast<std::uint8_t>(0xc0 + i);
  // The delivered record carries the payload's length, so the expected copy needs 44 here or the
  // comparison of whole records would fail.
  sent.data_len = 44;
  push(sent, bytes(44, 7));

  halvora_quic_event received{};
  std::array<std::uint8_t, 64> buffer{};
  std::uint32_t length = 0;
  ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &received, buffer.data(), buffer.size(), &length),
            HALVORA_QUIC_EVENT_READY);
  EXPECT_EQ(length, 44u);
  EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);
  EXPECT_EQ(Payload(buffer.begin(), buffer.begin() + 44), bytes(44, 7));
  EXPECT_EQ(shared().events.size(), 0u);
}

TEST_F(NextEventTest, TooSmallBufferKeepsTheEventAndReportsTheLength) {
  push(event_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED), bytes(44));
  halvora_quic_event event = event_of_kind(0xabab);
  // The storage has room for 44 bytes, but the first two calls state a capacity of 10. The same
  // array can then serve the exact fit at the end.
  std::array<std::uint8_t, 44> buffer{};
  std::uint32_t length = 0;
  ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), 10, &length),
            HALVORA_QUIC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 44u);
  EXPECT_EQ(event.kind, 0xababu) << "event_out untouched";
  EXPECT_EQ(buffer[0], 0u) << "payload_buf untouched";

  // Without payload_len_out the event stays queued all the same.
  EXPECT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), 10, nullptr),
            HALVORA_QUIC_BUFFER_TOO_SMALL);

  // A capacity equal to the length is enough: 44 bytes fit in 44. That the event comes out now
  // also proves that neither refusal above removed it.
  ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), 44, &length),
            HALVORA_QUIC_EVENT_READY);
  EXPECT_EQ(event.kind, HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  EXPECT_EQ(event.data_len, 44u);
  EXPECT_EQ(Payload(buffer.begin(), buffer.end()), bytes(44));
}

TEST_F(NextEventTest, NullBufferTakesEventsWithoutPayloadOnly) {
  // A FIN is a stream data event with a flag and no payload, so a caller without a buffer can
  // still take it.
  auto fin = event_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA, 3);
  fin.flags = HALVORA_QUIC_EVENT_FLAG_FIN;
  push(event_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED, 3));
  push(fin);
  push(event_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED, 3));
  push(event_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), bytes(1));

  halvora_quic_event event{};
  std::uint32_t length = kUntouched;
  for (std::uint32_t kind :
       {HALVORA_QUIC_EVENT_STREAM_OPENED, HALVORA_QUIC_EVENT_STREAM_DATA, HALVORA_QUIC_EVENT_STREAM_CLOSED}) {
    ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, nullptr, 0, &length), HALVORA_QUIC_EVENT_READY);
    EXPECT_EQ(event.kind, kind);
    EXPECT_EQ(length, 0u);
  }
  // The one-byte datagram does not fit in capacity 0, so a null buffer is answered like any short
  // one, and the length of 1 says how much room to bring.
  EXPECT_EQ(halvora_quic_next_event(runtime_, 0, &event, nullptr, 0, &length), HALVORA_QUIC_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 1u);
}

// Odd streams enter through try_push_bounded and even ones through push_event, yet they have to
// leave as 1 to 6. If the two ways in had separate queues, stream 2 could overtake stream 3 or
// fall behind it.
TEST_F(NextEventTest, EventsLeaveInTheOrderTheyWereQueued) {
  Payload data = bytes(3);
  for (std::uint64_t stream = 1; stream <= 6; ++stream) {
    if (stream % 2 == 0) {
      push(event_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED, stream));
    } else {
      // A fresh copy for each round keeps data at three bytes, whatever the push does with its
      // argument.
      Payload copy = data;
      ASSERT_EQ(shared().events.try_push_bounded(event_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA, stream), copy),
                EventQueue::BoundedAdmission::queued);
    }
  }
  std::array<std::uint8_t, 8> buffer{};
  for (std::uint64_t stream = 1; stream <= 6; ++stream) {
    halvora_quic_event event{};
    ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), buffer.size(), nullptr),
              HALVORA_QUIC_EVENT_READY);
    EXPECT_EQ(event.stream, stream);
  }
}

TEST_F(NextEventTest, TimedWaitOnEmptyQueueReturnsAfterTheLimit) {
  halvora_quic_event event{};
  std::uint32_t length = kUntouched;
  const auto start = Clock::now();
  EXPECT_EQ(halvora_quic_next_event(runtime_, 50, &event, nullptr, 0, &length), HALVORA_QUIC_NO_EVENT);
  const auto elapsed = Clock::now() - start;
  // The 5 ms below the limit allow for timer granularity. The upper bound tolerates a loaded
  // machine but still catches a limit read in the wrong unit, such as 50 s.
  EXPECT_GE(elapsed, 45ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_EQ(length, 0u);
}

TEST_F(NextEventTest, EventQueuedDuringATimedWaitIsReturnedAtOnce) {
  std::thread producer([&] {
    // Pushing only once a waiter is counted makes the event arrive during the wait. Pushed
    // earlier, it would be found at once and the wake-up would go untested.
    ASSERT_TRUE(eventually([&] { return shared().events.waiting_host_threads() == 1; }));
    push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  });
  halvora_quic_event event{};
  const auto start = Clock::now();
  EXPECT_EQ(halvora_quic_next_event(runtime_, 20000, &event, nullptr, 0, nullptr), HALVORA_QUIC_EVENT_READY);
  // The limit is 20 s, so a return within 10 s can only come from the push.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(event.kind, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED);
  producer.join();
}

TEST_F(NextEventTest, EventQueuedDuringAnUnlimitedWaitIsReturned) {
  std::thread producer([&] {
    ASSERT_TRUE(eventually([&] { return shared().events.waiting_host_threads() == 1; }));
    push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  });
  halvora_quic_event event{};
  // A limit of -1 has no end of its own, so a lost wake-up would block for good without this
  // guard.
  EXPECT_EQ(finishes_within(
                20s, [&] { return halvora_quic_next_event(runtime_, -1, &event, nullptr, 0, nullptr); }),
            HALVORA_QUIC_EVENT_READY);
  producer.join();
}

TEST_F(NextEventTest, TwoWaitersAndOneEventExactlyOneReceivesIt) {
  constexpr std::int32_t kLimitMs = 400;
  std::atomic<int> delivered{0};
  std::atomic<int> empty{0};
  std::vector<std::thread> waiters;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed. The slot of the waiter that got the event stays zero.
  std::vector<Clock::duration> empty_waits(2);
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      halvora_quic_event event{};
      const auto start = Clock::now();
      const auto result = halvora_quic_next_event(runtime_, kLimitMs, &event, nullptr, 0, nullptr);
      if (result == HALVORA_QUIC_EVENT_READY) ++delivered;
      if (result == HALVORA_QUIC_NO_EVENT) {
        ++empty;
        empty_waits[i] = Clock::now() - start;
      }
    });
  }
  // Both threads have to be waiting at the same moment. Otherwise one could take the event before
  // the other had begun, and nothing would show how a single event is shared out.
  ASSERT_TRUE(eventually([&] { return shared().events.waiting_host_threads() == 2; }));
  push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(delivered.load(), 1);
  ASSERT_EQ(empty.load(), 1);
  // The waiter that missed the event kept waiting until its own limit.
  const auto missed = std::max(empty_waits[0], empty_waits[1]);
  // With 5 ms of slack this asks for at least 395 ms. A waiter that was woken for nothing and gave
  // up would show a much shorter time.
  EXPECT_GE(missed, std::chrono::milliseconds(kLimitMs - 5));
}

TEST_F(NextEventTest, TakingABoundedEventFreesRoomTakingALifecycleEventDoesNot) {
  Payload data = bytes(1);
  ASSERT_EQ(shared().events.try_push_bounded(event_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), data),
            EventQueue::BoundedAdmission::queued);
  // The queue now holds two events but the bounded count stays 1, because push_event adds
  // lifecycle events outside the bound.
  push(event_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED));
  ASSERT_EQ(shared().events.bounded_count(), 1u);

  halvora_quic_event event{};
  std::array<std::uint8_t, 4> buffer{};
  ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), buffer.size(), nullptr),
            HALVORA_QUIC_EVENT_READY);
  EXPECT_EQ(shared().events.bounded_count(), 0u);
  // The datagram left first and took the count from 1 to 0. Lowering the count again for the
  // lifecycle event would move it away from 0 and upset the room left for later bounded events.
  ASSERT_EQ(halvora_quic_next_event(runtime_, 0, &event, buffer.data(), buffer.size(), nullptr),
            HALVORA_QUIC_EVENT_READY);
  EXPECT_EQ(shared().events.bounded_count(), 0u);
}

}  // namespace
}  // namespace hq::ffi::test

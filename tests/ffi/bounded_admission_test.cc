// One admission attempt of a bounded (stream-data or datagram) event: the
// bound, the closed marks and the closed queue.
#include <atomic>
#include <mutex>

#include "runtime_fixture.h"

namespace hq::ffi::test {
namespace {

class BoundedAdmissionTest : public RuntimeTest {
 protected:
  BoundedAdmission admit(std::uint64_t stream = 0, Payload payload = bytes(2)) {
    return admit_bounded_event(shared(), marks(), event_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA, stream),
                               payload);
  }
  CloseMarks marks() { return CloseMarks{stream_map_lock_, connection_closed_, &stream_closed_}; }
  void fill_to_the_bound() {
    for (std::uint64_t i = 0; i < BOUNDED_EVENT_LIMIT; ++i) ASSERT_EQ(admit(i + 1), BoundedAdmission::queued);
  }
  std::int32_t take_one() {
    halvora_quic_event event{};
    std::uint8_t buffer[8];
    return halvora_quic_next_event(runtime_, 0, &event, buffer, sizeof buffer, nullptr);
  }

  std::mutex stream_map_lock_;
  std::atomic<bool> connection_closed_{false};
  std::atomic<bool> stream_closed_{false};
};

TEST_F(BoundedAdmissionTest, AdmitsUpToTheBoundThenReportsFull) {
  fill_to_the_bound();
  EXPECT_EQ(shared().events.bounded_count(), BOUNDED_EVENT_LIMIT);
  EXPECT_EQ(admit(), BoundedAdmission::full);
  EXPECT_EQ(shared().events.size(), BOUNDED_EVENT_LIMIT);
}

TEST_F(BoundedAdmissionTest, LifecycleEventsQueueBeyondTheBound) {
  fill_to_the_bound();
  push(event_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED, 1));
  EXPECT_EQ(shared().events.size(), BOUNDED_EVENT_LIMIT + 1);
  EXPECT_EQ(admit(), BoundedAdmission::full) << "a lifecycle event does not use bounded room";
}

TEST_F(BoundedAdmissionTest, OneRemovalLetsExactlyOneMoreIn) {
  fill_to_the_bound();
  ASSERT_EQ(take_one(), HALVORA_QUIC_EVENT_READY);
  EXPECT_EQ(admit(), BoundedAdmission::queued);
  EXPECT_EQ(admit(), BoundedAdmission::full);
}

TEST_F(BoundedAdmissionTest, ClosedMarksAndAClosedQueueDiscardWithoutTakingThePayload) {
  struct Case {
    const char* name;
    bool connection_closed;
    bool stream_closed;
    bool queue_closed;
  };
  const Case cases[] = {
      {"connection closed", true, false, false},
      {"stream closed", false, true, false},
      {"queue closed", false, false, true},
  };
  for (const Case& c : cases) {
    connection_closed_ = c.connection_closed;
    stream_closed_ = c.stream_closed;
    if (c.queue_closed) shared().events.close();
    Payload payload = bytes(3);
    EXPECT_EQ(admit_bounded_event(shared(), marks(), event_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA), payload),
              BoundedAdmission::discard)
        << c.name;
    EXPECT_EQ(payload.size(), 3u) << c.name << ": the payload stays with the producer";
    EXPECT_EQ(shared().events.size(), 0u) << c.name;
  }
}

TEST_F(BoundedAdmissionTest, DatagramsHaveNoStreamMark) {
  stream_closed_ = true;  // not consulted without a stream
  Payload payload = bytes(3);
  const CloseMarks datagram_marks{stream_map_lock_, connection_closed_, nullptr};
  EXPECT_EQ(
      admit_bounded_event(shared(), datagram_marks, event_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), payload),
      BoundedAdmission::queued);
  EXPECT_TRUE(payload.empty()) << "moved into the queue";
}

TEST_F(BoundedAdmissionTest, ChecksTheMarksUnderTheStreamMapLock) {
  // A teardown holding the stream-map lock while it sets the mark: admission
  // waits for it and then sees the mark.
  std::unique_lock teardown(stream_map_lock_);
  auto attempt = std::async(std::launch::async, [&] { return admit(); });
  EXPECT_EQ(attempt.wait_for(50ms), std::future_status::timeout);
  connection_closed_ = true;
  teardown.unlock();
  EXPECT_EQ(attempt.get(), BoundedAdmission::discard);
}

}  // namespace
}  // namespace hq::ffi::test

// Volume through the C interface: 1 GiB on one stream and 64 streams of
// 1 MiB, both directions at once, checked byte by byte; and a sender facing
// a host that does not poll. Label "slow".
#include <atomic>
#include <mutex>
#include <thread>

#include "stream_fixture.h"

namespace hq::stream_test {
namespace {

// Takes a runtime's events on its own thread and checks every stream's
// bytes against pattern_byte(offset, salt) as they come.
class Sink {
 public:
  // A paused sink takes nothing until resume().
  Sink(const Runtime& runtime, std::uint64_t salt, bool paused = false)
      : runtime_(runtime), salt_(salt), paused_(paused) {
    thread_ = std::thread([this] { run(); });
  }
  void resume() { paused_ = false; }
  ~Sink() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  struct Tally {
    std::uint64_t bytes = 0;
    bool intact = true;
    bool fin = false;
  };
  std::map<std::uint64_t, Tally> tallies() {
    std::lock_guard lock(mutex_);
    return tallies_;
  }
  // Streams the peer opened, in order.
  std::vector<std::uint64_t> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  bool all_finished(std::size_t streams, std::uint64_t bytes_each) {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    for (const auto& [stream, tally] : tallies_) done += tally.fin && tally.bytes == bytes_each ? 1 : 0;
    return done >= streams;
  }
  bool all_intact() {
    std::lock_guard lock(mutex_);
    for (const auto& [stream, tally] : tallies_)
      if (!tally.intact) return false;
    return true;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(1 << 17);
    while (!stopping_) {
      if (paused_) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      halvora_quic_event event{};
      std::uint32_t length = 0;
      if (halvora_quic_next_event(runtime_, 50, &event, buffer.data(),
                                  static_cast<std::int32_t>(buffer.size()),
                                  &length) != HALVORA_QUIC_EVENT_READY)
        continue;
      std::lock_guard lock(mutex_);
      if (event.kind == HALVORA_QUIC_EVENT_STREAM_OPENED) opened_.push_back(event.stream);
      if (event.kind != HALVORA_QUIC_EVENT_STREAM_DATA) continue;
      Tally& tally = tallies_[event.stream];
      if (event.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
        tally.fin = true;
        continue;
      }
      for (std::uint32_t i = 0; i < length && tally.intact; ++i)
        tally.intact = buffer[i] == pattern_byte(tally.bytes + i, salt_);
      tally.bytes += length;
    }
  }

  const Runtime& runtime_;
  const std::uint64_t salt_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_;
  std::mutex mutex_;
  std::map<std::uint64_t, Tally> tallies_;
  std::vector<std::uint64_t> opened_;
  std::thread thread_;
};

// Sends `bytes_each` on every stream, round robin in chunks, retrying on -3,
// with fin at the end. False on any failure.
bool send_volume(const Runtime& runtime, const std::vector<std::uint64_t>& streams, std::uint64_t bytes_each,
                 std::uint64_t salt, std::size_t chunk, std::atomic<std::uint64_t>* would_block = nullptr) {
  std::vector<std::uint64_t> sent(streams.size(), 0);
  std::size_t finished = 0;
  const auto deadline = Clock::now() + 90s;
  while (finished < streams.size()) {
    if (Clock::now() > deadline) return false;
    bool progress = false;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (sent[i] == bytes_each) continue;
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes_each - sent[i]));
      const auto bytes = pattern(size, salt, sent[i]);
      const bool last = sent[i] + size == bytes_each;
      const std::int32_t result = send(runtime, streams[i], bytes, last);
      if (result == HALVORA_QUIC_ERR_WOULD_BLOCK) {
        if (would_block != nullptr) ++*would_block;
        continue;
      }
      if (result != HALVORA_QUIC_OK) return false;
      sent[i] += size;
      progress = true;
      if (last) ++finished;
    }
    if (!progress) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct VolumeCase {
  const char* name;
  std::size_t streams;
  std::uint64_t bytes_each;
  std::size_t chunk;
};

class StreamVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(StreamVolume, ArrivesIntactInBothDirectionsAtOnce) {
  const VolumeCase& c = GetParam();
  ConnectedPair pair;
  pair.open_and_establish();
  Sink at_a(pair.a, 1);
  Sink at_b(pair.b, 2);
  std::vector<std::uint64_t> streams;
  for (std::size_t i = 0; i < c.streams; ++i) streams.push_back(open_stream(pair.b, pair.at_b, true));

  std::atomic<bool> b_sent{false};
  std::thread b_sender([&] { b_sent = send_volume(pair.b, streams, c.bytes_each, 1, c.chunk); });
  // A answers on each stream once it is announced.
  std::vector<std::uint64_t> answered;
  const auto deadline = Clock::now() + 30s;
  while (answered.size() < c.streams && Clock::now() < deadline) {
    answered = at_a.opened();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(answered.size(), c.streams);
  const bool a_sent = send_volume(pair.a, answered, c.bytes_each, 2, c.chunk);
  b_sender.join();
  EXPECT_TRUE(a_sent);
  EXPECT_TRUE(b_sent);

  const auto end = Clock::now() + 60s;
  while (Clock::now() < end &&
         !(at_a.all_finished(c.streams, c.bytes_each) && at_b.all_finished(c.streams, c.bytes_each)))
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(at_a.all_finished(c.streams, c.bytes_each));
  EXPECT_TRUE(at_b.all_finished(c.streams, c.bytes_each));
  EXPECT_TRUE(at_a.all_intact());
  EXPECT_TRUE(at_b.all_intact());
}

// ThreadSanitizer slows the transfer about a hundredfold; 32 MiB still
// exercises every path there, within the suite's time.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kLargeVolume = std::uint64_t{1} << 25;
#else
constexpr std::uint64_t kLargeVolume = std::uint64_t{1} << 30;
#endif

INSTANTIATE_TEST_SUITE_P(Streams, StreamVolume,
                         ::testing::Values(VolumeCase{"OneGiBOnOneStream", 1, kLargeVolume, 65536},
                                           VolumeCase{"SixtyFourStreamsOfOneMiB", 64, std::uint64_t{1} << 20,
                                                      16384}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamBackPressure, SenderGetsWouldBlockWhileTheHostDoesNotPollAndNothingIsLost) {
  ConnectedPair pair;
  pair.open_and_establish();
  constexpr std::uint64_t kTotal = 100ull << 20;
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  std::atomic<std::uint64_t> would_block{0};
  std::atomic<bool> sent{false};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    sent = send_volume(pair.b, {stream}, kTotal, 1, 65536, &would_block);
    done = true;
  });
  // B's own host drains B, which gets nothing; A is not polled while the
  // sender runs into the back-pressure.
  Sink at_b(pair.b, 2);
  Sink at_a(pair.a, 1, true);
  while (!done && would_block < 1000) std::this_thread::yield();

  at_a.resume();
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_GT(would_block, 0u);
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end && !at_a.all_finished(1, kTotal)) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(at_a.all_finished(1, kTotal));
  EXPECT_TRUE(at_a.all_intact());
}

}  // namespace
}  // namespace hq::stream_test

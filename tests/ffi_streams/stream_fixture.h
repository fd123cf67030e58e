// Helpers of the stream tests through the public C interface: a connected
// pair of runtimes, stream opening, sends that retry while the queue is
// full, and collectors of what arrives on streams.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/byte_pattern.h"
#include "support/c_pair.h"

namespace hq::stream_test {

using namespace hq::testing;

// Unsent requests a stream holds before sends get -3.
inline constexpr std::uint64_t kOutgoingQueueCapacity = 256;

inline std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::uint64_t open_stream(const Runtime& runtime, std::uint64_t connection, bool bidirectional) {
  std::uint64_t stream = 0;
  EXPECT_EQ(halvora_quic_stream_open(runtime, connection, bidirectional ? 1 : 0, &stream), HALVORA_QUIC_OK);
  return stream;
}

inline std::int32_t send(const Runtime& runtime, std::uint64_t stream, const std::vector<std::uint8_t>& bytes,
                         bool fin = false) {
  return halvora_quic_stream_send(runtime, stream, bytes.empty() ? nullptr : bytes.data(),
                                  static_cast<std::int32_t>(bytes.size()), fin ? 1 : 0);
}

// Sends, retrying while the outgoing queue is full (the writer drains it);
// false on any other failure or when the deadline passes.
inline bool send_retrying(const Runtime& runtime, std::uint64_t stream,
                          const std::vector<std::uint8_t>& bytes, bool fin,
                          std::uint64_t* would_block = nullptr, std::chrono::milliseconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::int32_t result = send(runtime, stream, bytes, fin);
    if (result == HALVORA_QUIC_OK) return true;
    if (result != HALVORA_QUIC_ERR_WOULD_BLOCK || Clock::now() >= deadline) {
      ADD_FAILURE() << "send returned " << result;
      return false;
    }
    if (would_block != nullptr) ++*would_block;
    std::this_thread::yield();
  }
}

// What one runtime received on its streams.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint64_t data_events = 0;
  std::uint32_t largest_event = 0;
  bool fin = false;
  bool closed = false;
  std::uint64_t close_code = 0;
  bool opened = false;
  std::uint32_t opened_flags = 0;
  bool data_after_close = false;
};

// Takes every event of a runtime and files stream events by stream.
class Collector {
 public:
  explicit Collector(const Runtime& runtime) : runtime_(runtime) {}

  // Takes events until pred() holds or the limit passes; true when it held.
  template <class Pred>
  bool until(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      if (auto event = runtime_.next(std::min(left, 100ms))) take(*event);
    }
    return true;
  }

  void take(const Event& event) {
    events.push_back(event.record);
    const auto& r = event.record;
    if (r.kind == HALVORA_QUIC_EVENT_STREAM_OPENED) {
      streams[r.stream].opened = true;
      streams[r.stream].opened_flags = r.flags;
    } else if (r.kind == HALVORA_QUIC_EVENT_STREAM_DATA) {
      Received& s = streams[r.stream];
      if (s.closed) s.data_after_close = true;
      if (r.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
        EXPECT_EQ(r.data_len, 0u);
        s.fin = true;
      } else {
        EXPECT_GE(r.data_len, 1u);
        ++s.data_events;
        s.largest_event = std::max(s.largest_event, r.data_len);
        s.bytes.insert(s.bytes.end(), event.payload.begin(), event.payload.end());
      }
    } else if (r.kind == HALVORA_QUIC_EVENT_STREAM_CLOSED) {
      Received& s = streams[r.stream];
      EXPECT_FALSE(s.closed) << "a second closed event for stream " << r.stream;
      s.closed = true;
      s.close_code = r.code;
    }
  }

  Received& operator[](std::uint64_t stream) { return streams[stream]; }

  // The first stream the peer opened that this runtime has not yet been
  // given, or 0.
  std::uint64_t next_opened() {
    for (const auto& e : events)
      if (e.kind == HALVORA_QUIC_EVENT_STREAM_OPENED && !handed_.count(e.stream)) {
        handed_.insert(e.stream);
        return e.stream;
      }
    return 0;
  }
  std::uint64_t wait_opened(std::chrono::milliseconds limit = 10s) {
    std::uint64_t stream = 0;
    until([&] { return (stream = next_opened()) != 0; }, limit);
    EXPECT_NE(stream, 0u) << "no STREAM_OPENED";
    return stream;
  }

  std::vector<halvora_quic_event> events;
  std::map<std::uint64_t, Received> streams;

 private:
  const Runtime& runtime_;
  std::set<std::uint64_t> handed_;
};

// A connected pair: A accepted, B connected.
class StreamPairTest : public ::testing::Test {
 protected:
  void SetUp() override { pair.open_and_establish(); }

  ConnectedPair pair;
  Collector at_a{pair.a};
  Collector at_b{pair.b};
};

}  // namespace hq::stream_test

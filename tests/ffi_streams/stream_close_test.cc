// How streams end through the C interface: graceful and abortive closes by
// the host, resets and stops by the peer, and the teardown of a connection
// with streams still open.
#include "stream_fixture.h"

namespace hq::stream_test {
namespace {

using StreamClose = StreamPairTest;

// The event queued before halvora_quic_stream_close returned is the front
// one: no wait is needed to take it.
halvora_quic_event take_at_once(const Runtime& runtime) {
  halvora_quic_event event{};
  EXPECT_EQ(halvora_quic_next_event(runtime, 0, &event, nullptr, 0, nullptr), HALVORA_QUIC_EVENT_READY);
  return event;
}

TEST_F(StreamClose, GracefulCloseWritesEveryQueuedRequestFinishesAndClosesOnceWithZero) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 20; ++i) {
    const auto piece = pattern(5000, i);
    ASSERT_EQ(send(pair.b, stream, piece), HALVORA_QUIC_OK);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  halvora_quic_stream_close(pair.b, stream, 0);
  // The handle is gone for the calls at once.
  EXPECT_EQ(send(pair.b, stream, {1}), HALVORA_QUIC_ERR_INVALID);
  halvora_quic_stream_close(pair.b, stream, 0);

  const std::uint64_t at_a_stream = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].fin; }));
  EXPECT_EQ(at_a[at_a_stream].bytes, expected);
  // A keeps its sending side open; B stops reading and reports 0.
  ASSERT_TRUE(at_b.until([&] { return at_b[stream].closed; }));
  EXPECT_EQ(at_b[stream].close_code, 0u);
  pair.b.expect_quiet(200ms);
}

TEST_F(StreamClose, AbortiveCloseReportsAtOnceDropsQueuedRequestsAndResetsThePeerWithItsCode) {
  struct Case {
    const char* name;
    std::uint64_t code;
    std::uint64_t reported;
  } cases[] = {{"code 5", 5, 5}, {"2^64-1 becomes 2^62-1", UINT64_MAX, HALVORA_QUIC_MAX_CODE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
    ASSERT_EQ(send(pair.b, stream, bytes_of("first")), HALVORA_QUIC_OK);
    const std::uint64_t at_a_stream = at_a.wait_opened();
    ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].bytes.size() == 5; }));

    ASSERT_EQ(send(pair.b, stream, bytes_of("never written")), HALVORA_QUIC_OK);
    halvora_quic_stream_close(pair.b, stream, c.code);
    const halvora_quic_event closed = take_at_once(pair.b);
    EXPECT_EQ(closed.kind, HALVORA_QUIC_EVENT_STREAM_CLOSED);
    EXPECT_EQ(closed.stream, stream);
    EXPECT_EQ(closed.code, c.reported);
    EXPECT_EQ(send(pair.b, stream, {1}), HALVORA_QUIC_ERR_INVALID);

    // The peer sees the reset with the same code and no end of stream. A
    // request the writer had already taken when the close came may still
    // have gone out whole; nothing else follows "first".
    ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].closed; }));
    EXPECT_EQ(at_a[at_a_stream].close_code, c.reported);
    const auto& got = at_a[at_a_stream].bytes;
    EXPECT_TRUE(got == bytes_of("first") || got == bytes_of("firstnever written"));
    EXPECT_FALSE(at_a[at_a_stream].fin);
    pair.b.expect_quiet(100ms);
  }
}

TEST_F(StreamClose, PeerResetClosesWithItsCodeAndLaterSendsAreRefused) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  ASSERT_EQ(send(pair.b, stream, bytes_of("abc")), HALVORA_QUIC_OK);
  const std::uint64_t at_a_stream = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].bytes.size() == 3; }));
  halvora_quic_stream_close(pair.b, stream, 7);

  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].closed; }));
  EXPECT_EQ(at_a[at_a_stream].close_code, 7u);
  EXPECT_FALSE(at_a[at_a_stream].fin) << "a reset has no end-of-stream event";
  EXPECT_EQ(send(pair.a, at_a_stream, {1}), HALVORA_QUIC_ERR_INVALID);
}

TEST_F(StreamClose, PeerStopWhileIdleClosesWithItsCode) {
  // A's own unidirectional stream: B can only stop it.
  const std::uint64_t stream = open_stream(pair.a, pair.at_a, false);
  ASSERT_EQ(send(pair.a, stream, bytes_of("to b")), HALVORA_QUIC_OK);
  const std::uint64_t at_b_stream = at_b.wait_opened();
  ASSERT_TRUE(at_b.until([&] { return at_b[at_b_stream].bytes.size() == 4; }));
  halvora_quic_stream_close(pair.b, at_b_stream, 9);

  ASSERT_TRUE(at_a.until([&] { return at_a[stream].closed; }));
  EXPECT_EQ(at_a[stream].close_code, 9u);
  EXPECT_EQ(send(pair.a, stream, {1}), HALVORA_QUIC_ERR_INVALID);
}

TEST_F(StreamClose, ConnectionCloseReportsEachOpenStreamWithItsCodeThenTheConnection) {
  const std::uint64_t own = open_stream(pair.a, pair.at_a, true);
  ASSERT_EQ(send(pair.a, own, bytes_of("x")), HALVORA_QUIC_OK);
  const std::uint64_t peer_stream = open_stream(pair.b, pair.at_b, true);
  ASSERT_EQ(send(pair.b, peer_stream, bytes_of("y")), HALVORA_QUIC_OK);
  const std::uint64_t from_b = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[from_b].bytes.size() == 1; }));

  halvora_quic_connection_close(pair.a, pair.at_a, 3, "bye");
  const std::size_t first = at_a.events.size();
  ASSERT_TRUE(at_a.until([&] {
    return std::any_of(at_a.events.begin() + static_cast<std::ptrdiff_t>(first), at_a.events.end(),
                       [](const auto& e) { return e.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED; });
  }));
  std::vector<halvora_quic_event> tail(at_a.events.begin() + static_cast<std::ptrdiff_t>(first),
                                       at_a.events.end());
  ASSERT_EQ(tail.size(), 3u);
  std::set<std::uint64_t> closed_streams;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tail[i].kind, HALVORA_QUIC_EVENT_STREAM_CLOSED);
    EXPECT_EQ(tail[i].code, 3u);
    closed_streams.insert(tail[i].stream);
  }
  EXPECT_EQ(closed_streams, (std::set<std::uint64_t>{own, from_b}));
  EXPECT_EQ(tail[2].code, 3u);
  // The streams' tasks add nothing afterwards.
  pair.a.expect_quiet(300ms);
  EXPECT_EQ(send(pair.a, own, {1}), HALVORA_QUIC_ERR_INVALID);
}

TEST_F(StreamClose, AStreamStillOpeningWhenThePeerClosesTheConnectionEndsOnceBeforeIt) {
  // 256 streams use up the peer's credit, so the 257th waits in its opening.
  for (int i = 0; i < 256; ++i) open_stream(pair.b, pair.at_b, true);
  const std::uint64_t waiting = open_stream(pair.b, pair.at_b, true);
  ASSERT_EQ(send(pair.b, waiting, bytes_of("late")), HALVORA_QUIC_OK);

  halvora_quic_connection_close(pair.a, pair.at_a, 6, "gone");
  const auto position = [&](std::uint32_t kind, std::uint64_t stream) {
    const auto it = std::find_if(at_b.events.begin(), at_b.events.end(),
                                 [&](const auto& e) { return e.kind == kind && e.stream == stream; });
    return it - at_b.events.begin();
  };
  ASSERT_TRUE(at_b.until([&] {
    return position(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0) <
           static_cast<std::ptrdiff_t>(at_b.events.size());
  }));
  EXPECT_LT(position(HALVORA_QUIC_EVENT_STREAM_CLOSED, waiting),
            position(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0));
  EXPECT_EQ(at_b[waiting].close_code, 6u);
  // The opening's failure is recorded once the transport has told it.
  const std::string expected = "QUIC connection error: closed by peer: application error 6: gone";
  const auto deadline = Clock::now() + 10s;
  while (pair.b.last_error() != expected && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(pair.b.last_error(), expected);
  pair.b.expect_quiet(300ms);
}

}  // namespace
}  // namespace hq::stream_test

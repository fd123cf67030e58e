// Bytes over streams through the C interface: what the peer's host sees of
// a new stream, chunking and integrity, and every result of
// halvora_quic_stream_send.
#include "stream_fixture.h"

namespace hq::stream_test {
namespace {

using StreamExchange = StreamPairTest;

TEST_F(StreamExchange, ElevenBytesWithFinArriveAsOpenedDataAndFin) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  ASSERT_EQ(send(pair.b, stream, bytes_of("hello world"), true), HALVORA_QUIC_OK);

  const Event opened = pair.a.expect(HALVORA_QUIC_EVENT_STREAM_OPENED);
  EXPECT_EQ(opened.record.flags, 0u);
  EXPECT_EQ(opened.record.endpoint, pair.server.handle);
  EXPECT_EQ(opened.record.connection, pair.at_a);
  const std::uint64_t at_a_stream = opened.record.stream;
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].fin; }));
  EXPECT_EQ(at_a[at_a_stream].bytes, bytes_of("hello world"));
  // The FIN event is the last, after all data.
  ASSERT_FALSE(at_a.events.empty());
  EXPECT_EQ(at_a.events.back().kind, HALVORA_QUIC_EVENT_STREAM_DATA);
  EXPECT_EQ(at_a.events.back().flags, HALVORA_QUIC_EVENT_FLAG_FIN);
  EXPECT_EQ(at_a.events.back().data_len, 0u);
  // The host's own stream announced nothing at B.
  pair.b.expect_quiet(100ms);
}

TEST_F(StreamExchange, UnidirectionalStreamIsAnnouncedWithFlagTwoAndClosesAfterItsEnd) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, false);
  ASSERT_EQ(send(pair.b, stream, bytes_of("one way"), true), HALVORA_QUIC_OK);
  const std::uint64_t at_a_stream = at_a.wait_opened();
  EXPECT_EQ(at_a[at_a_stream].opened_flags,
            static_cast<std::uint32_t>(HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL));
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].closed; }));
  EXPECT_TRUE(at_a[at_a_stream].fin);
  EXPECT_EQ(at_a[at_a_stream].bytes, bytes_of("one way"));
  EXPECT_EQ(at_a[at_a_stream].close_code, 0u);
  // The sender's stream closes once its fin was written; it never yields data.
  ASSERT_TRUE(at_b.until([&] { return at_b[stream].closed; }));
  EXPECT_EQ(at_b[stream].close_code, 0u);
  EXPECT_EQ(at_b[stream].data_events, 0u);
}

TEST_F(StreamExchange, LargeWriteArrivesInEventsOfAtMost64KiBThatConcatenateExactly) {
  const auto sent = pattern(100'000, 1);
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  ASSERT_EQ(send(pair.b, stream, sent, true), HALVORA_QUIC_OK);
  const std::uint64_t at_a_stream = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].fin; }));
  EXPECT_GE(at_a[at_a_stream].data_events, 2u);
  EXPECT_LE(at_a[at_a_stream].largest_event, 65536u);
  EXPECT_EQ(at_a[at_a_stream].bytes, sent);
}

TEST_F(StreamExchange, SendResults) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, true);
  const std::uint8_t three[3] = {1, 2, 3};
  struct Case {
    const char* name;
    const std::uint8_t* data;
    std::int32_t len;
    std::int32_t fin;
    std::int32_t result;
  } cases[] = {
      {"NULL data with len 3", nullptr, 3, 0, HALVORA_QUIC_ERR_INVALID},
      {"negative len", three, -1, 0, HALVORA_QUIC_ERR_INVALID},
      {"len 0 without fin changes nothing", nullptr, 0, 0, HALVORA_QUIC_OK},
      {"three bytes", three, 3, 0, HALVORA_QUIC_OK},
      {"len 0 with fin finishes", nullptr, 0, 1, HALVORA_QUIC_OK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(halvora_quic_stream_send(pair.b, stream, c.data, c.len, c.fin), c.result) << c.name;
  EXPECT_EQ(halvora_quic_stream_send(pair.b, 0, three, 3, 0), HALVORA_QUIC_ERR_INVALID) << "handle 0";
  EXPECT_EQ(halvora_quic_stream_send(pair.b, 999, three, 3, 0), HALVORA_QUIC_ERR_INVALID) << "unknown handle";

  const std::uint64_t at_a_stream = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[at_a_stream].fin; }));
  EXPECT_EQ(at_a[at_a_stream].bytes, std::vector<std::uint8_t>({1, 2, 3}));

  // Once the fin was written the queue is closed: -1 without a text.
  const std::string before = pair.b.last_error();
  std::int32_t result = HALVORA_QUIC_OK;
  ASSERT_TRUE(at_b.until([&] { return (result = send(pair.b, stream, {9}, false)) != HALVORA_QUIC_OK; }));
  EXPECT_EQ(result, HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(pair.b.last_error(), before);
}

TEST_F(StreamExchange, SendOnAPeerOpenedUnidirectionalStreamIsRefusedWithItsText) {
  const std::uint64_t stream = open_stream(pair.b, pair.at_b, false);
  ASSERT_EQ(send(pair.b, stream, {7}, false), HALVORA_QUIC_OK);
  const std::uint64_t at_a_stream = at_a.wait_opened();
  EXPECT_EQ(send(pair.a, at_a_stream, {1, 2}, false), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(pair.a.last_error(), "cannot send on closed or inbound unidirectional stream");
}

TEST_F(StreamExchange, RequestsQueuedWhileTheStreamWaitsForCreditAreWrittenInOrderLater) {
  // 256 bidirectional streams use up the credit the peer granted, so the
  // 257th waits in its opening with nothing taking requests off its queue.
  std::vector<std::uint64_t> streams;
  for (int i = 0; i < 256; ++i) streams.push_back(open_stream(pair.b, pair.at_b, true));
  const std::uint64_t waiting = open_stream(pair.b, pair.at_b, true);
  std::vector<std::uint8_t> expected;
  for (std::uint64_t i = 0; i < kOutgoingQueueCapacity; ++i) {
    const auto piece = pattern(100, i);
    ASSERT_EQ(send(pair.b, waiting, piece, i + 1 == kOutgoingQueueCapacity), HALVORA_QUIC_OK) << i;
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(send(pair.b, waiting, {1}, false), HALVORA_QUIC_ERR_WOULD_BLOCK);

  // One stream ends at the peer: its credit lets the 257th open.
  ASSERT_EQ(send(pair.b, streams[0], {1}, true), HALVORA_QUIC_OK);
  const std::uint64_t first_at_a = at_a.wait_opened();
  ASSERT_TRUE(at_a.until([&] { return at_a[first_at_a].fin; }));
  halvora_quic_stream_close(pair.a, first_at_a, 0);

  std::uint64_t last_at_a = 0;
  ASSERT_TRUE(at_a.until([&] {
    for (auto& [handle, received] : at_a.streams)
      if (handle != first_at_a && received.fin) last_at_a = handle;
    return last_at_a != 0;
  }));
  EXPECT_EQ(at_a[last_at_a].bytes, expected);
}

TEST_F(StreamExchange, StreamOpenRefusals) {
  std::uint64_t stream = 77;
  EXPECT_EQ(halvora_quic_stream_open(pair.b, pair.at_b, 1, nullptr), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_stream_open(pair.b, 0, 1, &stream), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(stream, 77u) << "handle 0 is refused before stream_out is written";
  EXPECT_EQ(halvora_quic_stream_open(pair.b, 12345, 1, &stream), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(stream, 0u);
  EXPECT_EQ(halvora_quic_stream_open(nullptr, pair.at_b, 1, &stream), HALVORA_QUIC_ERR_INVALID);
  halvora_quic_connection_close(pair.b, pair.at_b, 0, nullptr);
  EXPECT_EQ(halvora_quic_stream_open(pair.b, pair.at_b, 1, &stream), HALVORA_QUIC_ERR_INVALID);
}

TEST(StreamHandles, FirstStreamOfAFreshRuntimeAfterOneEndpointAndOneConnectionIsThree) {
  ConnectedPair pair;
  pair.open_and_establish();
  // B drew 1 for its endpoint and 2 for its connection.
  ASSERT_EQ(pair.client.handle, 1u);
  ASSERT_EQ(pair.at_b, 2u);
  EXPECT_EQ(open_stream(pair.b, pair.at_b, true), 3u);
}

TEST(StreamOpen, BeforeTheHandshakeCompletesIsRefused) {
  ConnectedPair pair;
  pair.open_endpoints();
  // A connection to a port where nobody answers stays in its handshake.
  const OpenedEndpoint silent = open_endpoint(pair.a, {.seed = seed_of_fill(9)});
  const std::uint64_t connection = connect(pair.b, pair.client.handle, silent.address());
  std::uint64_t stream = 5;
  EXPECT_EQ(halvora_quic_stream_open(pair.b, connection, 1, &stream), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(stream, 0u);
}

}  // namespace
}  // namespace hq::stream_test

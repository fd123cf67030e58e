// How many streams a peer may open at once, and event ordering while many
// streams close concurrently from both sides.
#include <thread>

#include "stream_fixture.h"
#include "support/event_checker.h"

namespace hq::stream_test {
namespace {

using StreamLimits = StreamPairTest;

TEST_F(StreamLimits, PeerMayOpen256OfEachDirectionAndThe257thWaitsUntilOneEnds) {
  for (const bool bidirectional : {true, false}) {
    SCOPED_TRACE(bidirectional ? "bidirectional" : "unidirectional");
    std::vector<std::uint64_t> streams;
    for (int i = 0; i < 257; ++i) {
      streams.push_back(open_stream(pair.b, pair.at_b, bidirectional));
      ASSERT_EQ(send(pair.b, streams.back(), {static_cast<std::uint8_t>(i)}), HALVORA_QUIC_OK);
    }
    std::set<std::uint64_t> seen;
    ASSERT_TRUE(at_a.until([&] {
      while (std::uint64_t s = at_a.next_opened()) seen.insert(s);
      return seen.size() == 256;
    }));
    // The 257th is not announced while 256 are open.
    at_a.until([] { return false; }, 300ms);
    while (std::uint64_t s = at_a.next_opened()) seen.insert(s);
    EXPECT_EQ(seen.size(), 256u);

    // One ends at the peer (its end of stream read, then closed there):
    // the 257th follows.
    // Which of A's handles is B's first stream depends on the order the
    // streams' first packets arrived in, so the end is looked for on all.
    ASSERT_EQ(send(pair.b, streams[0], {}, true), HALVORA_QUIC_OK);
    std::uint64_t first_at_a = 0;
    ASSERT_TRUE(at_a.until([&] {
      for (std::uint64_t s : seen)
        if (at_a[s].fin) first_at_a = s;
      return first_at_a != 0;
    }));
    halvora_quic_stream_close(pair.a, first_at_a, 0);
    ASSERT_TRUE(at_a.until([&] {
      while (std::uint64_t s = at_a.next_opened()) seen.insert(s);
      return seen.size() == 257;
    }));
    for (std::uint64_t s : streams) halvora_quic_stream_close(pair.b, s, 1);
    for (std::uint64_t s : seen) halvora_quic_stream_close(pair.a, s, 1);
  }
}

// Both hosts open streams, send on them and close them at random moments,
// gracefully or abortively, while the other side does the same; in the end
// the connection closes. The checker sees every event of both runtimes.
TEST(StreamOrdering, NoEventOfAStreamOrConnectionFollowsItsClosedEvent) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ConnectedPair pair;
    testing::EventChecker check_a;
    testing::EventChecker check_b;
    pair.open_endpoints();
    check_a.endpoint_opened(pair.server.handle);
    check_b.endpoint_opened(pair.client.handle);
    pair.at_b = connect(pair.b, pair.client.handle, pair.server.address());
    check_b.connection_opened(pair.client.handle, pair.at_b);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> at_a_connection{0};
    auto host = [&stop](const Runtime& runtime, testing::EventChecker& checker, std::uint64_t connection_hint,
                        std::atomic<std::uint64_t>* learnt, unsigned seed) {
      std::vector<std::uint8_t> buffer(1 << 17);
      std::vector<std::uint64_t> streams;
      std::uint64_t connection = connection_hint;
      unsigned state = seed;
      auto next_random = [&state] { return state = state * 1103515245u + 12345u; };
      const auto payload = pattern(3000, seed);
      while (!stop) {
        halvora_quic_event event{};
        std::uint32_t length = 0;
        while (halvora_quic_next_event(runtime, 0, &event, buffer.data(),
                                       static_cast<std::int32_t>(buffer.size()),
                                       &length) == HALVORA_QUIC_EVENT_READY) {
          checker.consume(event, std::span<const std::uint8_t>(buffer.data(), length));
          if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) {
            connection = event.connection;
            if (learnt) *learnt = connection;
          }
          if (event.kind == HALVORA_QUIC_EVENT_STREAM_OPENED) streams.push_back(event.stream);
        }
        if (connection == 0) continue;
        const unsigned action = next_random() % 10;
        if (action < 3) {
          std::uint64_t stream = 0;
          const bool bidi = next_random() % 2 == 0;
          if (halvora_quic_stream_open(runtime, connection, bidi ? 1 : 0, &stream) == HALVORA_QUIC_OK) {
            checker.stream_opened(connection, stream, bidi);
            streams.push_back(stream);
          }
        } else if (action < 7 && !streams.empty()) {
          const std::uint64_t stream = streams[next_random() % streams.size()];
          send(runtime, stream, payload, next_random() % 8 == 0);
        } else if (!streams.empty()) {
          const std::size_t at = next_random() % streams.size();
          halvora_quic_stream_close(runtime, streams[at], next_random() % 2 == 0 ? 0 : 4);
          streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    };
    std::thread a_host(host, std::cref(pair.a), std::ref(check_a), 0, &at_a_connection, 11u + round);
    std::thread b_host(host, std::cref(pair.b), std::ref(check_b), pair.at_b, nullptr, 23u + round);
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline && check_a.events() < 2000) std::this_thread::sleep_for(10ms);
    // One side closes the connection in the middle of it all.
    halvora_quic_connection_close(pair.b, pair.at_b, 6, "enough");
    const auto settle = Clock::now() + 10s;
    while (Clock::now() < settle &&
           !(check_a.open_objects().size() <= 1 && check_b.open_objects().size() <= 1))
      std::this_thread::sleep_for(10ms);
    stop = true;
    a_host.join();
    b_host.join();
    for (const auto& v : check_a.violations()) ADD_FAILURE() << "A: " << v;
    for (const auto& v : check_b.violations()) ADD_FAILURE() << "B: " << v;
    // Only the endpoints are left open.
    EXPECT_LE(check_a.open_objects().size(), 1u);
    EXPECT_LE(check_b.open_objects().size(), 1u);
  }
}

}  // namespace
}  // namespace hq::stream_test

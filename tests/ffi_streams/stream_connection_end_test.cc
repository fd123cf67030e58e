// The code a stream still open reports when its connection ends: the
// connection's, whichever end closed it, for every kind of stream, idle or
// with data on the way.
#include "stream_fixture.h"

namespace hq::stream_test {
namespace {

enum class Closer { ThisEnd, Peer };
enum class Kind { Bidirectional, PeerUnidirectional, OwnUnidirectional };
enum class Traffic { Idle, Flowing };

const char* name_of(Closer c) { return c == Closer::ThisEnd ? "this end closes" : "the peer closes"; }
const char* name_of(Kind k) {
  switch (k) {
    case Kind::Bidirectional:
      return "bidirectional";
    case Kind::PeerUnidirectional:
      return "peer-opened unidirectional";
    case Kind::OwnUnidirectional:
      return "own unidirectional";
  }
  return "";
}
const char* name_of(Traffic t) { return t == Traffic::Idle ? "idle" : "data flowing"; }

struct Side {
  const Runtime& runtime;
  std::uint64_t connection;
  Collector& events;
};

// Requests queued on a flowing stream: far more than a round trip carries.
constexpr int kFlowingRequests = 64;
constexpr std::size_t kRequestSize = 64 * 1024;

// Queues a flowing stream's bytes, or one byte on an idle one.
void start_sending(const Side& from, std::uint64_t stream, Traffic traffic) {
  if (traffic == Traffic::Idle) {
    ASSERT_EQ(send(from.runtime, stream, bytes_of("x")), HALVORA_QUIC_OK);
    return;
  }
  for (int i = 0; i < kFlowingRequests; ++i)
    ASSERT_TRUE(
        send_retrying(from.runtime, stream, pattern(kRequestSize, static_cast<std::uint64_t>(i)), false));
}

// Waits until `to` has received bytes on any stream.
bool bytes_arrived(Collector& to) {
  return to.until([&] {
    return std::any_of(to.streams.begin(), to.streams.end(),
                       [](const auto& s) { return !s.second.bytes.empty(); });
  });
}

void run_case(Closer closer, Kind kind, Traffic traffic, int round) {
  ConnectedPair pair;
  pair.open_and_establish();
  Collector at_a{pair.a};
  Collector at_b{pair.b};
  // Both roles observe in turn.
  const bool a_observes = round % 2 == 0;
  const Side observer = a_observes ? Side{pair.a, pair.at_a, at_a} : Side{pair.b, pair.at_b, at_b};
  const Side other = a_observes ? Side{pair.b, pair.at_b, at_b} : Side{pair.a, pair.at_a, at_a};

  std::uint64_t stream = 0;
  if (kind == Kind::PeerUnidirectional) {
    const std::uint64_t sending = open_stream(other.runtime, other.connection, false);
    start_sending(other, sending, traffic);
    stream = observer.events.wait_opened();
    ASSERT_TRUE(bytes_arrived(observer.events));
  } else {
    stream = open_stream(observer.runtime, observer.connection, kind == Kind::Bidirectional);
    start_sending(observer, stream, traffic);
    ASSERT_TRUE(bytes_arrived(other.events));
  }

  const Side& closing = closer == Closer::ThisEnd ? observer : other;
  halvora_quic_connection_close(closing.runtime, closing.connection, 7, "bye");
  const auto connection_closed = [&] {
    return std::find_if(observer.events.events.begin(), observer.events.events.end(),
                        [](const auto& e) { return e.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED; });
  };
  ASSERT_TRUE(observer.events.until([&] { return connection_closed() != observer.events.events.end(); }));
  EXPECT_EQ(connection_closed()->code, 7u);
  ASSERT_TRUE(observer.events[stream].closed);
  EXPECT_EQ(observer.events[stream].close_code, 7u);
}

TEST(StreamConnectionEnd, AnOpenStreamReportsTheConnectionsCodeWhicheverEndClosed) {
  constexpr int kRounds = 4;
  for (Closer closer : {Closer::ThisEnd, Closer::Peer})
    for (Kind kind : {Kind::Bidirectional, Kind::PeerUnidirectional, Kind::OwnUnidirectional})
      for (Traffic traffic : {Traffic::Idle, Traffic::Flowing})
        for (int round = 0; round < kRounds; ++round) {
          SCOPED_TRACE(std::string(name_of(closer)) + ", " + name_of(kind) + ", " + name_of(traffic) +
                       ", round " + std::to_string(round));
          run_case(closer, kind, traffic, round);
        }
}

}  // namespace
}  // namespace hq::stream_test

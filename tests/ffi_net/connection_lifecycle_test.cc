// Connections from end to end through the C interface: the typical
// exchange, handles, and every way a connection is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/c_pair.h"

namespace hq::testing {
namespace {

TEST(TypicalExchange, BothSidesLearnEachOthersIdentityAndTheCloseReachesThePeer) {
  Runtime a;
  Runtime b;
  const SeedBytes seed_a = seed_of_fill(0x0a);
  const SeedBytes seed_b = seed_of_fill(0x0b);
  // 1. A accepts, trusting only B; B opens a client-only endpoint.
  const auto server =
      open_endpoint(a, {.seed = seed_a, .accept = true, .trust_mode = 0, .allowed = {peer_id_of(seed_b)}});
  const auto client = open_endpoint(b, {.seed = seed_b});
  ASSERT_NE(server.port, 0);
  // 2. B connects, pinning A.
  const PeerIdBytes id_a = peer_id_of(seed_a);
  const std::uint64_t at_b = connect(b, client.handle, server.address(), &id_a);
  EXPECT_EQ(at_b, 2u);
  // 3-4. Both handshakes finish; each side names the other.
  const Event accepted = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  EXPECT_EQ(accepted.record.endpoint, server.handle);
  EXPECT_EQ(accepted.record.connection, 2u);
  EXPECT_EQ(accepted.record.code, 0u);
  EXPECT_EQ(accepted.record.stream, 0u);
  EXPECT_EQ(accepted.peer_id(), peer_id_of(seed_b));
  EXPECT_EQ(accepted.payload, spki_of(seed_b));
  const Event connected = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  EXPECT_EQ(connected.record.endpoint, client.handle);
  EXPECT_EQ(connected.record.connection, at_b);
  EXPECT_EQ(connected.peer_id(), id_a);
  EXPECT_EQ(connected.payload, spki_of(seed_a));
  EXPECT_EQ(connected.record.data_len, 44u);
  // 8. B closes with a code and a reason; both hosts see them.
  halvora_quic_connection_close(b, at_b, 7, "bye");
  const Event closed_b = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(closed_b.record.connection, at_b);
  EXPECT_EQ(closed_b.record.code, 7u);
  EXPECT_EQ(closed_b.text(), "bye");
  EXPECT_EQ(closed_b.peer_id(), id_a);
  const Event closed_a = a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(closed_a.record.endpoint, server.handle);
  EXPECT_EQ(closed_a.record.connection, accepted.record.connection);
  EXPECT_EQ(closed_a.record.code, 7u);
  EXPECT_EQ(closed_a.text(), "bye");
  EXPECT_EQ(closed_a.peer_id(), peer_id_of(seed_b));
  a.expect_quiet(100ms);
  b.expect_quiet(0ms);
}

TEST(Handles, EndpointThenConnectionsCountFromOneAndFailedOpensConsumeNone) {
  Runtime a;
  Runtime b;
  const SeedBytes seed = seed_of_fill(3);
  std::uint64_t endpoint = 99;
  // Failed opens first: none of them takes a number.
  EXPECT_EQ(halvora_quic_endpoint_open(b, "nonsense", seed.data(), false, 1, nullptr, 0, &endpoint, nullptr,
                                       nullptr),
            HALVORA_QUIC_ERR_REJECTED);
  EXPECT_EQ(
      halvora_quic_endpoint_open(b, nullptr, seed.data(), false, 9, nullptr, 0, &endpoint, nullptr, nullptr),
      HALVORA_QUIC_ERR_REJECTED);
  EXPECT_EQ(endpoint, 0u);
  const auto server = open_endpoint(a, {.accept = true});
  EXPECT_EQ(server.handle, 1u);
  const auto client = open_endpoint(b, {.seed = seed});
  EXPECT_EQ(client.handle, 1u);
  std::uint64_t connection = 0;
  EXPECT_EQ(halvora_quic_connection_open(b, client.handle, "bad address", nullptr, nullptr, &connection),
            HALVORA_QUIC_ERR_REJECTED);
  EXPECT_EQ(halvora_quic_connection_open(b, 77, server.address().c_str(), nullptr, nullptr, &connection),
            HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(connect(b, client.handle, server.address()), 2u);
  EXPECT_EQ(connect(b, client.handle, server.address()), 3u);
  // The accepting side numbers its accepted connections the same way.
  const Event first = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  const Event second = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  EXPECT_EQ(first.record.connection, 2u);
  EXPECT_EQ(second.record.connection, 3u);
}

TEST(Handles, AnEndpointAConnectionAndAStreamGetOneTwoThree) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  EXPECT_EQ(client.handle, 1u);
  const std::uint64_t connection = connect(b, client.handle, server.address());
  EXPECT_EQ(connection, 2u);
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  std::uint64_t stream = 0;
  ASSERT_EQ(halvora_quic_stream_open(b, connection, 1, &stream), HALVORA_QUIC_OK);
  EXPECT_EQ(stream, 3u);
}

TEST(HostClose, CodesAboveTheVarintRangeAreClampedOnBothSides) {
  ConnectedPair pair;
  pair.open_and_establish();
  halvora_quic_connection_close(pair.b, pair.at_b, std::uint64_t{1} << 62, nullptr);
  const Event local = pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(local.record.code, kMaxCode);
  EXPECT_EQ(local.record.code, 4611686018427387903u);
  EXPECT_EQ(local.text(), "closed");
  const Event remote = pair.a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(remote.record.code, kMaxCode);
  EXPECT_EQ(remote.text(), "closed");
}

TEST(HostClose, ReasonIsCarriedAsGivenAndInvalidUtf8BecomesClosed) {
  struct Case {
    const char* reason;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  spaced  ", "  spaced  "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "closed"},
      {nullptr, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ConnectedPair pair;
    pair.open_and_establish();
    halvora_quic_connection_close(pair.a, pair.at_a, 42, c.reason);
    const Event local = pair.a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(local.text(), c.expected);
    EXPECT_EQ(local.record.data_len, c.expected.size());
    const Event remote = pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(remote.record.code, 42u);
    EXPECT_EQ(remote.text(), c.expected);
  }
}

// A bidirectional and a unidirectional stream that B opens on its
// connection, in handle order.
std::vector<std::uint64_t> open_two_streams_at_b(const ConnectedPair& pair) {
  std::vector<std::uint64_t> streams(2);
  EXPECT_EQ(halvora_quic_stream_open(pair.b, pair.at_b, 1, &streams[0]), HALVORA_QUIC_OK);
  EXPECT_EQ(halvora_quic_stream_open(pair.b, pair.at_b, 0, &streams[1]), HALVORA_QUIC_OK);
  return streams;
}

// The next events at B are the closed events of `streams`, in any order,
// each with `code`.
void expect_streams_closed_at_b(const ConnectedPair& pair, const std::vector<std::uint64_t>& streams,
                                std::uint64_t code) {
  std::vector<std::uint64_t> closed;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const Event event = pair.b.expect(HALVORA_QUIC_EVENT_STREAM_CLOSED, 0ms);
    EXPECT_EQ(event.record.code, code);
    EXPECT_EQ(event.record.connection, pair.at_b);
    closed.push_back(event.record.stream);
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, streams);
}

TEST(HostClose, TheConnectionsStreamsCloseFirstWithItsCode) {
  ConnectedPair pair;
  pair.open_and_establish();
  const auto streams = open_two_streams_at_b(pair);
  halvora_quic_connection_close(pair.b, pair.at_b, 7, "bye");
  expect_streams_closed_at_b(pair, streams, 7);
  EXPECT_EQ(pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0ms).record.code, 7u);
}

TEST(HostClose, SecondCloseAndCloseAfterThePeerClosedQueueNothing) {
  ConnectedPair pair;
  pair.open_and_establish();
  halvora_quic_connection_close(pair.b, pair.at_b, 5, "first");
  halvora_quic_connection_close(pair.b, pair.at_b, 6, "second");
  EXPECT_EQ(pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED).text(), "first");
  EXPECT_EQ(pair.a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED).text(), "first");
  halvora_quic_connection_close(pair.a, pair.at_a, 8, "late");
  // Ignored silently: zero, unknown handles, a NULL runtime.
  halvora_quic_connection_close(pair.a, 0, 1, "x");
  halvora_quic_connection_close(pair.a, 12345, 1, "x");
  halvora_quic_connection_close(nullptr, 1, 1, "x");
  pair.a.expect_quiet(200ms);
  pair.b.expect_quiet(0ms);
}

TEST(HostClose, DuringTheHandshakeTheClosedEventComesAtOnceAndNoConnectedFollows) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  std::uint64_t connection = 0;
  std::optional<Event> closed;
  // A test thread kept from running for a few milliseconds lets the
  // handshake finish before the close: then it was not "during", try again.
  for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
    connection = connect(b, client.handle, server.address());
    halvora_quic_connection_close(b, connection, 9, "changed my mind");
    // Queued by the close call itself.
    auto first = b.next(0ms);
    ASSERT_TRUE(first.has_value());
    if (first->kind() == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) {
      b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
      continue;
    }
    EXPECT_EQ(first->kind(), HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    closed = first;
  }
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->record.connection, connection);
  EXPECT_EQ(closed->record.code, 9u);
  EXPECT_EQ(closed->text(), "changed my mind");
  EXPECT_EQ(closed->peer_id(), PeerIdBytes{});
  b.expect_quiet(500ms);
  // Datagram calls know nothing of it any more.
  std::int32_t size = 5;
  EXPECT_EQ(halvora_quic_connection_max_datagram_size(b, connection, &size), HALVORA_QUIC_ERR_INVALID);
}

TEST(EndpointClose, ClosesEveryConnectionBeforeItsOwnClosedEvent) {
  Runtime a;
  Runtime b;
  Runtime c;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  const auto from_b = open_endpoint(b, {.seed = seed_of_fill(2)});
  const auto from_c = open_endpoint(c, {.seed = seed_of_fill(3)});
  connect(b, from_b.handle, server.address());
  connect(c, from_c.handle, server.address());
  std::vector<std::uint64_t> accepted;
  for (int i = 0; i < 2; ++i)
    accepted.push_back(a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED).record.connection);
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  c.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);

  halvora_quic_endpoint_close(a, server.handle);
  std::vector<std::uint64_t> closed;
  for (int i = 0; i < 2; ++i) {
    const Event event = a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0ms);
    EXPECT_EQ(event.record.code, 0u);
    EXPECT_EQ(event.text(), "endpoint closed");
    EXPECT_EQ(event.record.endpoint, server.handle);
    closed.push_back(event.record.connection);
  }
  std::sort(closed.begin(), closed.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(closed, accepted);
  const Event ended = a.expect(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 0ms);
  EXPECT_EQ(ended.record.endpoint, server.handle);
  EXPECT_EQ(ended.record.connection, 0u);
  // The peers hear the endpoint's close.
  for (const Runtime* peer : {&b, &c}) {
    const Event remote = peer->expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(remote.record.code, 0u);
    EXPECT_EQ(remote.text(), "endpoint closed");
  }
  // A second close queues nothing; the handle is unknown everywhere.
  halvora_quic_endpoint_close(a, server.handle);
  a.expect_quiet(100ms);
  std::uint64_t connection = 0;
  EXPECT_EQ(halvora_quic_connection_open(a, server.handle, "127.0.0.1:9", nullptr, nullptr, &connection),
            HALVORA_QUIC_ERR_INVALID);
  const PeerIdBytes someone{};
  EXPECT_EQ(halvora_quic_endpoint_set_peer_allowed(a, server.handle, someone.data(), 1),
            HALVORA_QUIC_ERR_INVALID);
}

TEST(EndpointClose, AConnectionsStreamsCloseBeforeTheConnectionAndTheEndpoint) {
  // The endpoint's teardown closes the streams while it holds its own
  // connection list: the order a host sees must not change for it.
  ConnectedPair pair;
  pair.open_and_establish();
  const auto streams = open_two_streams_at_b(pair);
  halvora_quic_endpoint_close(pair.b, pair.client.handle);
  expect_streams_closed_at_b(pair, streams, 0);
  EXPECT_EQ(pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0ms).record.connection, pair.at_b);
  EXPECT_EQ(pair.b.expect(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 0ms).record.endpoint, pair.client.handle);
}

TEST(EndpointClose, OfTheClientSideClosesItsOutgoingConnection) {
  ConnectedPair pair;
  pair.open_and_establish();
  halvora_quic_endpoint_close(pair.b, pair.client.handle);
  const Event closed = pair.b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 0ms);
  EXPECT_EQ(closed.text(), "endpoint closed");
  EXPECT_EQ(closed.peer_id(), peer_id_of(pair.seed_a));
  pair.b.expect(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 0ms);
  EXPECT_EQ(pair.a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED).text(), "endpoint closed");
}

TEST(FailedAttempt, AnAddressTheTransportCannotReachEndsWithTheConnectError) {
  Runtime b;
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  for (const char* remote : {"[::1]:4433", "127.0.0.1:0", "0.0.0.0:4433"}) {
    SCOPED_TRACE(remote);
    const std::uint64_t connection = connect(b, client.handle, remote);
    const Event closed = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(closed.record.connection, connection);
    EXPECT_EQ(closed.record.code, 1u);
    EXPECT_EQ(closed.text().rfind("QUIC connect error: ", 0), 0u) << closed.text();
    EXPECT_EQ(b.last_error(), closed.text());
  }
}

TEST(RuntimeClose, WithLiveConnectionsFinishesPromptlyAndThePeerSeesTheClose) {
  ConnectedPair pair;
  pair.open_endpoints();
  pair.establish();
  const std::uint64_t first = pair.at_a;
  pair.establish();
  const auto started = Clock::now();
  pair.b.close();
  EXPECT_LT(Clock::now() - started, 1s);
  std::vector<std::uint64_t> closed;
  for (int i = 0; i < 2; ++i) {
    const Event remote = pair.a.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    EXPECT_EQ(remote.record.code, 0u);
    EXPECT_EQ(remote.text(), "endpoint closed");
    closed.push_back(remote.record.connection);
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{first, pair.at_a}));
}

// A handshake still waiting for its peer does not hold the close up for
// the transport's closing period (seconds at the initial round-trip estimate).
TEST(RuntimeClose, WithAHandshakeInProgressFinishesPromptly) {
  // A socket that takes the Initial and never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ConnectedPair pair;
  pair.client = open_endpoint(pair.b, {.seed = pair.seed_b});
  connect(pair.b, pair.client.handle, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  pollfd readable{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "no Initial arrived";

  const auto started = Clock::now();
  pair.b.close();
  EXPECT_LT(Clock::now() - started, 1s);
  ::close(silent);
}

}  // namespace
}  // namespace hq::testing

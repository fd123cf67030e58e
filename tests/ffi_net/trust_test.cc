// Who may connect: allow-lists, pinned peers, AllowAnyRpk, and allow-list
// changes while the endpoints run. Also the refusals of
// halvora_quic_connection_open.
#include "support/c_pair.h"

namespace hq::testing {
namespace {

const SeedBytes kServerSeed = seed_of_fill(0x51);
const SeedBytes kClientSeed = seed_of_fill(0xc1);

// An outgoing attempt that the client's own policy refuses ends with code 1
// and the connection error, which is also the last error.
void expect_refused(const Runtime& client, std::uint64_t connection) {
  const Event closed = client.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
  EXPECT_EQ(closed.record.connection, connection);
  EXPECT_EQ(closed.record.code, 1u);
  EXPECT_EQ(closed.peer_id(), PeerIdBytes{});
  EXPECT_EQ(closed.text().rfind("QUIC connection error: ", 0), 0u) << closed.text();
  EXPECT_EQ(client.last_error(), closed.text());
}

// A server that refuses the client's key does so after the client's side of
// the handshake has completed: the client reports the connection connected,
// then closed by the server's TLS alert (bad_certificate), at once and with
// nothing in between.
void expect_refused_by_server(const Runtime& client, std::uint64_t connection, const PeerIdBytes& server) {
  const Event connected = client.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  EXPECT_EQ(connected.record.connection, connection);
  EXPECT_EQ(connected.peer_id(), server);
  const Event closed = client.expect(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 2s);
  EXPECT_EQ(closed.record.connection, connection);
  EXPECT_EQ(closed.record.code, 0x12au);
  EXPECT_EQ(closed.peer_id(), server);
  EXPECT_EQ(closed.text(), "connection closed (Code::crypto(2a))");
}

// A datagram from `from` on `connection` arrives at `to`: the connection is
// alive.
void expect_datagram_passes(const Runtime& from, std::uint64_t connection, const Runtime& to) {
  const std::uint8_t byte = 0x5a;
  ASSERT_EQ(halvora_quic_connection_send_datagram(from, connection, &byte, 1), HALVORA_QUIC_OK);
  const auto datagram = to.wait_for(HALVORA_QUIC_EVENT_DATAGRAM);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->payload, std::vector<std::uint8_t>{byte});
}

TEST(ConnectionOpen, RefusalsWithTheirResultsAndTexts) {
  Runtime runtime;
  const auto endpoint = open_endpoint(runtime, {});
  const auto closed = open_endpoint(runtime, {});
  halvora_quic_endpoint_close(runtime, closed.handle);
  std::uint64_t connection = 0;
  // A known text first: the rows without one must leave it.
  ASSERT_EQ(halvora_quic_connection_open(runtime, endpoint.handle, " host.example:1 ", nullptr, nullptr,
                                         &connection),
            HALVORA_QUIC_ERR_REJECTED);
  const std::string planted = "invalid remote address 'host.example:1': invalid socket address syntax";
  EXPECT_EQ(runtime.last_error(), planted);
  struct Case {
    const char* name;
    std::uint64_t endpoint;
    const char* remote;
    const char* server_name;
    bool with_out;
    int result;
  };
  const Case cases[] = {
      {"NULL connection_out", endpoint.handle, "127.0.0.1:1", nullptr, false, HALVORA_QUIC_ERR_INVALID},
      {"endpoint 0", 0, "127.0.0.1:1", nullptr, true, HALVORA_QUIC_ERR_INVALID},
      {"NULL remote", endpoint.handle, nullptr, nullptr, true, HALVORA_QUIC_ERR_INVALID},
      {"remote not UTF-8", endpoint.handle, "127.0.0.1:1\xfe", nullptr, true, HALVORA_QUIC_ERR_REJECTED},
      {"server name not UTF-8", endpoint.handle, "127.0.0.1:1",
       "a\xc0\xaf"
       "b",
       true, HALVORA_QUIC_ERR_REJECTED},
      {"unknown endpoint", 4242, "127.0.0.1:1", nullptr, true, HALVORA_QUIC_ERR_INVALID},
      {"closed endpoint", closed.handle, "127.0.0.1:1", nullptr, true, HALVORA_QUIC_ERR_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection = 77;
    EXPECT_EQ(halvora_quic_connection_open(runtime, c.endpoint, c.remote, c.server_name, nullptr,
                                           c.with_out ? &connection : nullptr),
              c.result);
    if (c.with_out && c.endpoint != 0) {
      EXPECT_EQ(connection, 0u);
    }
    EXPECT_EQ(runtime.last_error(), planted);
  }
  EXPECT_EQ(
      halvora_quic_connection_open(nullptr, endpoint.handle, "127.0.0.1:1", nullptr, nullptr, &connection),
      HALVORA_QUIC_ERR_INVALID);
  // None of them took a number: endpoints 1 and 2, so the next is 3.
  EXPECT_EQ(connect(runtime, endpoint.handle, "127.0.0.1:1"), 3u);
}

TEST(Trust, AllowListRefusesAnUnlistedClient) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(
      a, {.seed = kServerSeed, .accept = true, .trust_mode = 0, .allowed = {peer_id_of(seed_of_fill(0x77))}});
  const auto client = open_endpoint(b, {.seed = kClientSeed});
  const std::string before = b.last_error();
  expect_refused_by_server(b, connect(b, client.handle, server.address()), peer_id_of(kServerSeed));
  EXPECT_EQ(b.last_error(), before) << "a close by the peer is no failed attempt";
  a.expect_quiet(200ms);
}

TEST(Trust, AClientAllowListAlsoChecksTheServer) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = kServerSeed, .accept = true});
  const auto client = open_endpoint(b, {.seed = kClientSeed, .trust_mode = 0});
  expect_refused(b, connect(b, client.handle, server.address()));
}

TEST(Trust, APinnedPeerConnectsThoughMissingFromTheClientsAllowList) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = kServerSeed, .accept = true});
  const auto client = open_endpoint(b, {.seed = kClientSeed, .trust_mode = 0});
  const PeerIdBytes expected = peer_id_of(kServerSeed);
  const std::uint64_t connection = connect(b, client.handle, server.address(), &expected);
  const Event connected = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  EXPECT_EQ(connected.record.connection, connection);
  EXPECT_EQ(connected.peer_id(), expected);
  EXPECT_EQ(a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED).peer_id(), peer_id_of(kClientSeed));
}

TEST(Trust, AWrongPinFailsEvenUnderAllowAnyRpk) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = kServerSeed, .accept = true});
  const auto client = open_endpoint(b, {.seed = kClientSeed, .trust_mode = 1});
  const PeerIdBytes someone_else = peer_id_of(seed_of_fill(0x99));
  expect_refused(b, connect(b, client.handle, server.address(), &someone_else));
  a.expect_quiet(200ms);
}

TEST(Trust, APeerAddedAtRunTimeConnectsAtItsNextAttempt) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = kServerSeed, .accept = true, .trust_mode = 0});
  const auto client = open_endpoint(b, {.seed = kClientSeed});
  expect_refused_by_server(b, connect(b, client.handle, server.address()), peer_id_of(kServerSeed));
  const PeerIdBytes id = peer_id_of(kClientSeed);
  ASSERT_EQ(halvora_quic_endpoint_set_peer_allowed(a, server.handle, id.data(), 1), HALVORA_QUIC_OK);
  connect(b, client.handle, server.address());
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  EXPECT_EQ(a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED).peer_id(), id);
}

TEST(Trust, ARemovedPeerStaysConnectedButCannotReconnectInEitherDirection) {
  Runtime a;
  Runtime b;
  const PeerIdBytes id_a = peer_id_of(kServerSeed);
  const PeerIdBytes id_b = peer_id_of(kClientSeed);
  const auto endpoint_a =
      open_endpoint(a, {.seed = kServerSeed, .accept = true, .trust_mode = 0, .allowed = {id_b}});
  const auto endpoint_b =
      open_endpoint(b, {.seed = kClientSeed, .accept = true, .trust_mode = 0, .allowed = {id_a}});
  const std::uint64_t at_b = connect(b, endpoint_b.handle, endpoint_a.address());
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  const std::uint64_t at_a = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED).record.connection;

  ASSERT_EQ(halvora_quic_endpoint_set_peer_allowed(a, endpoint_a.handle, id_b.data(), 0), HALVORA_QUIC_OK);
  expect_datagram_passes(b, at_b, a);
  expect_datagram_passes(a, at_a, b);
  // B towards A: A's server side refuses B.
  expect_refused_by_server(b, connect(b, endpoint_b.handle, endpoint_a.address()), id_a);
  // A towards B: A's client side refuses B's key.
  expect_refused(a, connect(a, endpoint_a.handle, endpoint_b.address()));
  // The first connection is still there.
  expect_datagram_passes(b, at_b, a);
}

}  // namespace
}  // namespace hq::testing

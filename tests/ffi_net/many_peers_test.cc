// One accepting endpoint holding many established connections at once.
#include <algorithm>
#include <set>

#include "support/c_pair.h"

namespace hq::testing {
namespace {

TEST(ManyPeers, OneEndpointHoldsFiveHundredEstablishedConnections) {
  constexpr int kPeers = 500;
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  std::set<std::uint64_t> outgoing;
  for (int i = 0; i < kPeers; ++i) {
    SeedBytes seed = seed_of_fill(2);
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    const auto client = open_endpoint(b, {.seed = seed});
    outgoing.insert(connect(b, client.handle, server.address()));
  }
  std::set<std::uint64_t> connected;
  std::set<PeerIdBytes> peers;
  std::set<std::uint64_t> accepted;
  const auto deadline = Clock::now() + 60s;
  while ((connected.size() < kPeers || accepted.size() < kPeers) && Clock::now() < deadline) {
    while (auto event = b.next(0ms)) {
      ASSERT_EQ(event->kind(), HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) << event->text();
      connected.insert(event->record.connection);
    }
    while (auto event = a.next(10ms)) {
      ASSERT_EQ(event->kind(), HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) << event->text();
      accepted.insert(event->record.connection);
      peers.insert(event->peer_id());
    }
  }
  EXPECT_EQ(connected, outgoing);
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kPeers));
  EXPECT_EQ(peers.size(), static_cast<std::size_t>(kPeers));
  // All of them are alive at once: each answers a datagram.
  const std::uint8_t byte = 9;
  for (const std::uint64_t connection : accepted)
    ASSERT_EQ(halvora_quic_connection_send_datagram(a, connection, &byte, 1), HALVORA_QUIC_OK);
  std::set<std::uint64_t> reached;
  while (reached.size() < outgoing.size()) {
    const auto datagram = b.wait_for(HALVORA_QUIC_EVENT_DATAGRAM);
    ASSERT_TRUE(datagram) << reached.size() << " of " << outgoing.size();
    reached.insert(datagram->record.connection);
  }
  halvora_quic_endpoint_close(a, server.handle);
  std::size_t closed = 0;
  while (auto event = a.next(0ms)) closed += event->kind() == HALVORA_QUIC_EVENT_CONNECTION_CLOSED;
  EXPECT_EQ(closed, static_cast<std::size_t>(kPeers));
}

}  // namespace
}  // namespace hq::testing

// Closes that must reach every peer: one whose first packet was lost on the
// way, and under load, where one runtime holds many
// connections with transfers in flight both ways and is closed whole, or
// has its endpoint closed; every peer must learn of it with the close's own
// code and reason, not by its idle time-out, and the close stays within its
// limit. HQ_CLOSE_ROUNDS, HQ_CLOSE_CONNECTIONS and HQ_CLOSE_REQUESTS (16 KiB
// each, per stream) scale it up by hand (20, 500 and 32 for the full run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stress_host.h"
#include "support/c_host.h"
#include "support/udp_relay.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

int from_environment(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : otherwise;
}

enum class Closer { Server, Client };
enum class How { RuntimeClose, EndpointClose };

// Requests queued on each side's stream of every connection.
constexpr std::size_t kRequestSize = 16 * 1024;

struct RoundResult {
  std::uint64_t reached = 0;     // peers that got the close as sent
  std::uint64_t other_ends = 0;  // peers that ended some other way
  std::chrono::milliseconds close_took{0};
};

RoundResult run_round(Closer closer, How how, std::uint64_t connections, int requests) {
  RoundResult result;
  auto server = std::make_unique<CHost>();
  auto client = std::make_unique<CHost>();
  std::uint16_t port = 0;
  const auto listener = server->open_endpoint(seed_of_fill(1), true, &port);
  const auto dialer = client->open_endpoint(seed_of_fill(2), false);
  EXPECT_NE(listener, 0u);
  EXPECT_NE(dialer, 0u);
  CHost& closing = closer == Closer::Server ? *server : *client;
  CHost& peer = closer == Closer::Server ? *client : *server;
  const std::uint64_t closing_endpoint = closer == Closer::Server ? listener : dialer;

  // The peer tells the close it was sent from any other ending.
  std::atomic<std::uint64_t> reached{0};
  std::atomic<std::uint64_t> other_ends{0};
  const auto count_closes = [&](const halvora_quic_event& e, std::span<const std::uint8_t> payload) {
    if (e.kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED) return;
    const std::string reason(payload.begin(), payload.end());
    if (e.code == 0 && reason == "endpoint closed")
      ++reached;
    else
      ++other_ends;
  };
  std::mutex accepted_mutex;
  std::vector<std::uint64_t> accepted;
  server->set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t> payload) {
    if (e.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) {
      std::lock_guard lock(accepted_mutex);
      accepted.push_back(e.connection);
    }
    if (closer == Closer::Client) count_closes(e, payload);
  });
  if (closer == Closer::Server) client->set_hook(count_closes);

  std::vector<std::uint64_t> outgoing;
  for (std::uint64_t i = 0; i < connections; ++i) outgoing.push_back(client->connect(dialer, loopback(port)));
  EXPECT_TRUE(client->wait_for(seen(*client, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, connections), 120s));
  EXPECT_TRUE(server->wait_for(seen(*server, HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, connections), 60s));

  // A stream each way on every connection, its requests queued at once.
  const std::vector<std::uint8_t> request(kRequestSize, 0x5c);
  for (CHost* host : {server.get(), client.get()}) {
    std::vector<std::uint64_t> established = outgoing;
    if (host == server.get()) {
      std::lock_guard lock(accepted_mutex);
      established = accepted;
    }
    for (const auto connection : established) {
      const auto stream = host->open_stream(connection, false);
      for (int r = 0; r < requests && stream != 0; ++r)
        halvora_quic_stream_send(host->runtime(), stream, request.data(),
                                 static_cast<std::int32_t>(kRequestSize), 0);
    }
  }
  // Bytes are on their way on most connections.
  EXPECT_TRUE(peer.wait_for(seen(peer, HALVORA_QUIC_EVENT_STREAM_DATA, connections), 30s));

  const auto started = std::chrono::steady_clock::now();
  if (how == How::RuntimeClose)
    closing.close_runtime();
  else
    halvora_quic_endpoint_close(closing.runtime(), closing_endpoint);
  result.close_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (how == How::EndpointClose) {
    EXPECT_TRUE(closing.wait_for(seen(closing, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 5s));
  }

  // Well short of the peers' 30-second idle time-out.
  peer.wait_for([&] { return reached + other_ends >= connections; }, 10s);
  result.reached = reached;
  result.other_ends = other_ends;
  return result;
}

// The closing runtime (or endpoint) is the client, behind a relay that loses
// its first datagram after the close: the close itself, on a quiet
// connection. The server must learn of it all the same, at once.
TEST(Stress, APeerLearnsOfACloseWhoseFirstPacketWasLost) {
  for (const How how : {How::RuntimeClose, How::EndpointClose}) {
    SCOPED_TRACE(how == How::RuntimeClose ? "runtime close" : "endpoint close");
    CHost server;
    auto client = std::make_unique<CHost>();
    std::uint16_t port = 0;
    ASSERT_NE(server.open_endpoint(seed_of_fill(1), true, &port), 0u);
    const auto dialer = client->open_endpoint(seed_of_fill(2), false);
    std::atomic<int> to_drop{0};
    std::atomic<std::uint64_t> from_client{0};
    UdpRelay relay(SocketAddress::parse(loopback(port)), {});
    relay.set_filter([&](UdpRelay::Direction direction, std::span<const std::uint8_t>) {
      if (direction != UdpRelay::Direction::ToTarget) return true;
      ++from_client;
      return to_drop.fetch_sub(1) <= 0;
    });
    ASSERT_NE(client->connect(dialer, loopback(relay.front_address().port())), 0u);
    ASSERT_TRUE(client->wait_for(seen(*client, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, 1), 10s));
    ASSERT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, 1), 10s));
    // Quiet: the client has sent nothing for a while (acknowledgements and
    // path MTU probes are over).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::uint64_t seen_before = ~0ull; seen_before != from_client;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      seen_before = from_client;
      std::this_thread::sleep_for(300ms);
    }
    std::string reason;
    std::atomic<bool> closed{false};
    std::mutex reason_mutex;
    server.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t> payload) {
      if (e.kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED) return;
      std::lock_guard lock(reason_mutex);
      reason = std::to_string(e.code) + " " + std::string(payload.begin(), payload.end());
      closed = true;
    });
    to_drop = 1;
    if (how == How::RuntimeClose)
      client->close_runtime();
    else
      halvora_quic_endpoint_close(client->runtime(), dialer);
    // Well short of the 30-second idle time-out.
    EXPECT_TRUE(server.wait_for([&] { return closed.load(); }, 3s)) << "the server never learnt of the close";
    std::lock_guard lock(reason_mutex);
    EXPECT_EQ(reason, "0 endpoint closed");
    EXPECT_LE(to_drop.load(), 0) << "nothing was lost";
  }
}

TEST(Stress, EveryPeerLearnsOfACloseUnderLoad) {
  const int rounds = from_environment("HQ_CLOSE_ROUNDS", 2);
  const auto connections = static_cast<std::uint64_t>(from_environment("HQ_CLOSE_CONNECTIONS", 150));
  // 16 KiB requests per stream (each way on every connection).
  const int requests = from_environment("HQ_CLOSE_REQUESTS", 4);
  for (const Closer closer : {Closer::Server, Closer::Client}) {
    for (const How how : {How::RuntimeClose, How::EndpointClose}) {
      std::uint64_t missed = 0;
      std::chrono::milliseconds slowest{0};
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(std::string(closer == Closer::Server ? "server" : "client") +
                     (how == How::RuntimeClose ? " runtime close" : " endpoint close") + ", round " +
                     std::to_string(round));
        const RoundResult r = run_round(closer, how, connections, requests);
        EXPECT_EQ(r.reached, connections) << r.other_ends << " ended otherwise";
        EXPECT_LE(r.close_took, 5000ms);
        missed += connections - std::min(connections, r.reached);
        slowest = std::max(slowest, r.close_took);
      }
      std::printf(
          "[ closes ] %s %s: %d rounds of %llu connections, %llu closes missed, slowest close %lld ms\n",
          closer == Closer::Server ? "server" : "client",
          how == How::RuntimeClose ? "runtime_close" : "endpoint_close", rounds,
          static_cast<unsigned long long>(connections), static_cast<unsigned long long>(missed),
          static_cast<long long>(slowest.count()));
    }
  }
}

}  // namespace
}  // namespace hq::testing

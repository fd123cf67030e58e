// Streams under load through the C interface over loopback, each host's
// event stream checked by the EventChecker: the full stream credit of both
// directions used from both ends of one connection, round after round, and
// a host that stops polling while its peer keeps writing stream bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stress_host.h"
#include "support/c_host.h"
#include "support/c_stream_transfer.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

// Two hosts, an endpoint each and one connection between them.
struct ConnectedPair {
  CHost server, client;
  std::uint64_t listener = 0, dialer = 0;
  std::uint64_t server_conn = 0, client_conn = 0;

  ConnectedPair() {
    std::uint16_t port = 0;
    listener = server.open_endpoint(seed_of_fill(1), true, &port);
    dialer = client.open_endpoint(seed_of_fill(2), false);
    std::atomic<std::uint64_t> accepted{0};
    server.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t>) {
      if (e.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) accepted = e.connection;
    });
    client_conn = client.connect(dialer, loopback(port));
    EXPECT_TRUE(client.wait_for(seen(client, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, 1), 20s));
    EXPECT_TRUE(server.wait_for([&] { return accepted != 0; }, 20s));
    server.set_hook({});
    server_conn = accepted;
  }

  void close_and_check() {
    halvora_quic_endpoint_close(client.runtime(), dialer);
    halvora_quic_endpoint_close(server.runtime(), listener);
    EXPECT_TRUE(client.wait_for(seen(client, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 30s));
    EXPECT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 30s));
    expect_clean(client, "client");
    expect_clean(server, "server");
  }
};

// How a round ends its streams.
enum class Ending {
  Finish,  // every sending side sends its bytes with FIN; streams end by themselves
  Close,   // the opener sends its bytes, then closes gracefully
  Abort,   // the opener sends its bytes, then closes with a code once the peer saw the stream
};

// One host's view of a round: the streams it opened and those its peer did.
struct RoundSide {
  CHost* host = nullptr;
  std::uint64_t connection = 0;
  std::mutex mutex;
  std::vector<std::uint64_t> own, peers;
  Ending ending = Ending::Finish;
};

constexpr int kStreamsPerDirection = 256;  // the peer's credit of each kind
constexpr std::size_t kStreamBytes = 1024;
const std::vector<std::uint8_t> kPayload(kStreamBytes, 0x6b);

// Answers each stream the peer opens: in a Finish round, a bidirectional one
// gets the same bytes and FIN back.
void answer_peer_streams(RoundSide& side) {
  side.host->set_hook([&side](const halvora_quic_event& e, std::span<const std::uint8_t>) {
    if (e.kind != HALVORA_QUIC_EVENT_STREAM_OPENED) return;
    std::lock_guard lock(side.mutex);
    side.peers.push_back(e.stream);
    if (side.ending == Ending::Finish && !(e.flags & HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL)) {
      EXPECT_EQ(halvora_quic_stream_send(side.host->runtime(), e.stream, kPayload.data(), kStreamBytes, 1),
                0);
    }
  });
}

TEST(StreamStress, FullStreamCreditOfBothKindsFromBothEndsRoundAfterRound) {
  RoundSide sides[2];  // outlives the hosts, whose hooks use it
  ConnectedPair pair;
  sides[0].host = &pair.server;
  sides[0].connection = pair.server_conn;
  sides[1].host = &pair.client;
  sides[1].connection = pair.client_conn;
  for (auto& side : sides) answer_peer_streams(side);

  const Ending rounds[] = {Ending::Finish, Ending::Close, Ending::Abort,
                           Ending::Finish, Ending::Close, Ending::Abort};
  constexpr std::uint64_t kPerSide = 2 * kStreamsPerDirection;
  std::uint64_t opened_before[2] = {0, 0}, closed_before[2] = {0, 0};
  for (std::size_t round = 0; round < std::size(rounds); ++round) {
    const auto ending = rounds[round];
    const std::uint64_t abort_code = 100 + round;
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 2; ++i) {
      std::lock_guard lock(sides[i].mutex);
      sides[i].own.clear();
      sides[i].peers.clear();
      sides[i].ending = ending;
      opened_before[i] = sides[i].host->checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED);
      closed_before[i] = sides[i].host->checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED);
    }
    // Both ends open their full credit of both kinds at once.
    for (auto& side : sides) {
      for (int n = 0; n < kStreamsPerDirection; ++n) {
        for (bool bidi : {true, false}) {
          const auto s = side.host->open_stream(side.connection, bidi);
          ASSERT_NE(s, 0u);
          ASSERT_EQ(halvora_quic_stream_send(side.host->runtime(), s, kPayload.data(), kStreamBytes,
                                             ending == Ending::Finish),
                    0);
          if (ending == Ending::Close) halvora_quic_stream_close(side.host->runtime(), s, 0);
          std::lock_guard lock(side.mutex);
          side.own.push_back(s);
        }
      }
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sides[i].host->wait_for(
          seen(*sides[i].host, HALVORA_QUIC_EVENT_STREAM_OPENED, opened_before[i] + kPerSide), 60s))
          << i << ": "
          << sides[i].host->checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED) - opened_before[i]
          << " of " << kPerSide << " streams announced";
    }
    if (ending == Ending::Abort) {
      for (auto& side : sides) {
        std::lock_guard lock(side.mutex);
        for (auto s : side.own) halvora_quic_stream_close(side.host->runtime(), s, abort_code);
      }
    }
    // Every stream of the round, own and peer's, ends on both hosts.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sides[i].host->wait_for(
          seen(*sides[i].host, HALVORA_QUIC_EVENT_STREAM_CLOSED, closed_before[i] + 2 * kPerSide), 60s))
          << i << ": "
          << sides[i].host->checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED) - closed_before[i]
          << " of " << 2 * kPerSide << " streams closed";
      std::lock_guard lock(sides[i].mutex);
      ASSERT_EQ(sides[i].peers.size(), kPerSide);
      for (auto s : sides[i].peers) {
        const auto tally = sides[i].host->checker().stream(s);
        EXPECT_TRUE(tally.closed);
        if (ending == Ending::Abort) {
          EXPECT_EQ(tally.close_code, abort_code) << "stream " << s;
        } else {
          EXPECT_EQ(tally.bytes, kStreamBytes) << "stream " << s;
          EXPECT_TRUE(tally.fin) << "stream " << s;
        }
      }
      if (ending == Ending::Finish) {
        for (auto s : sides[i].own) EXPECT_EQ(sides[i].host->checker().stream(s).close_code, 0u);
      }
    }
    for (auto& side : sides) {
      const auto v = side.host->checker().violations();
      ASSERT_TRUE(v.empty()) << v.front();
    }
  }
  for (auto& side : sides) side.host->set_hook({});
  pair.close_and_check();
}

TEST(StreamStress, APausedHostHoldsBackAPeerThatEndsStreamAfterStream) {
  // Each stream is one byte and its end: two bounded events at the host.
  // A stream goes back to the peer only once the host's reader has queued
  // both; otherwise a peer could end streams for good while their state
  // piles up in a host that stopped polling.
  constexpr std::uint64_t kStreams = 4000;
  constexpr std::uint64_t kOutstanding = 64;  // the peer's own streams not yet ended
  constexpr std::uint64_t kHeldAtMost = 4096 / 2 + kStreamsPerDirection;
  const std::uint8_t byte = 0x5a;
  std::mutex mutex;
  std::vector<std::uint64_t> arrived;  // outlives the hosts, whose hooks use it
  ConnectedPair pair;
  pair.server.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t>) {
    std::lock_guard lock(mutex);
    if (e.kind == HALVORA_QUIC_EVENT_STREAM_OPENED) arrived.push_back(e.stream);
  });
  const auto ended = [&] { return pair.client.checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED); };
  std::uint64_t opened = 0;
  // Opens streams as the peer's own bound allows, until `until`.
  const auto open_streams = [&](std::chrono::steady_clock::time_point until) {
    while (opened < kStreams && std::chrono::steady_clock::now() < until) {
      if (opened - ended() >= kOutstanding) {
        pair.client.wait_for([&] { return opened - ended() < kOutstanding; }, 20ms);
        continue;
      }
      const auto s = pair.client.open_stream(pair.client_conn, false);
      ASSERT_NE(s, 0u);
      ASSERT_EQ(halvora_quic_stream_send(pair.client.runtime(), s, &byte, 1, 1), 0);
      ++opened;
    }
  };

  pair.server.pause();
  // The scenario itself: five seconds without a single poll.
  open_streams(std::chrono::steady_clock::now() + 5s);
  const std::uint64_t ended_while_paused = ended();
  std::printf("[ streams ] %llu of %llu one-byte streams ended while the host was paused\n",
              static_cast<unsigned long long>(ended_while_paused), static_cast<unsigned long long>(kStreams));
  EXPECT_LE(ended_while_paused, kHeldAtMost);

  // Polling again, the peer gets its streams back and every byte arrives.
  pair.server.resume();
  open_streams(std::chrono::steady_clock::now() + 120s);
  ASSERT_EQ(opened, kStreams);
  ASSERT_TRUE(pair.client.wait_for([&] { return ended() == kStreams; }, 60s)) << ended() << " ended";
  ASSERT_TRUE(pair.server.wait_for(
      [&] { return pair.server.checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED) == kStreams; },
      60s));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrived.size(), kStreams);
    for (auto s : arrived) {
      const auto tally = pair.server.checker().stream(s);
      EXPECT_EQ(tally.bytes, 1u) << "stream " << s;
      EXPECT_TRUE(tally.fin) << "stream " << s;
    }
  }
  for (CHost* host : {&pair.client, &pair.server}) {
    const auto v = host->checker().violations();
    ASSERT_TRUE(v.empty()) << v.front();
  }
  pair.server.set_hook({});
  pair.close_and_check();
}

TEST(StreamStress, AHostThatStopsPollingWhileItsPeerWritesStreamsStaysBounded) {
  // More than the paused host could hold if reading did not stop: 4096
  // queued events of at most 64 KiB each are 256 MiB.
  constexpr int kStreams = 4;
  constexpr std::uint64_t kBytesPerStream = 128ull << 20;
  // Outlive the hosts, whose hooks use them.
  std::mutex mutex;
  std::vector<std::unique_ptr<StreamReceiver>> receivers;
  std::vector<std::uint64_t> followed;
  ConnectedPair pair;
  // One receiver per stream the writer opens, in the order announced.
  pair.server.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t> p) {
    std::lock_guard lock(mutex);
    if (e.kind == HALVORA_QUIC_EVENT_STREAM_OPENED) {
      receivers.push_back(std::make_unique<StreamReceiver>());
      followed.push_back(e.stream);
    }
    for (std::size_t i = 0; i < followed.size(); ++i) {
      if (e.stream == followed[i] || e.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED)
        receivers[i]->on_event(e, p);
    }
  });

  pair.server.pause();
  reset_peak_rss();
  const auto rss_before = current_rss_kib();
  std::vector<std::unique_ptr<StreamSender>> senders;
  for (int i = 0; i < kStreams; ++i) {
    const auto s = pair.client.open_stream(pair.client_conn, false);
    ASSERT_NE(s, 0u);
    senders.push_back(std::make_unique<StreamSender>(pair.client.runtime(), s, kBytesPerStream));
  }
  // The scenario itself: ten seconds without a single poll.
  std::this_thread::sleep_for(10s);
  std::uint64_t queued = 0;
  for (auto& s : senders) {
    queued += s->queued();
    EXPECT_EQ(s->failure(), 0);
    EXPECT_FALSE(s->done()) << "the writer was never held back";
  }
  const auto peak = peak_rss_kib();
  std::printf(
      "[ memory ] paused_host_streams: %llu MiB queued by the writer in 10 s on %d streams; RSS %llu KiB "
      "before, "
      "peak %llu KiB (+%llu MiB)\n",
      static_cast<unsigned long long>(queued >> 20), kStreams, static_cast<unsigned long long>(rss_before),
      static_cast<unsigned long long>(peak), static_cast<unsigned long long>((peak - rss_before) >> 10));
  ::testing::Test::RecordProperty("paused_host_streams_peak_rss_kib", std::to_string(peak));
  // The reader's 4096 events, the transport's windows and the writer's 256
  // queued sends per stream; sanitizers add their shadow and quarantine.
#ifdef HQ_SANITIZED
  constexpr std::uint64_t kBoundKib = 1024 * 1024;
#else
  constexpr std::uint64_t kBoundKib = 512 * 1024;
#endif
  EXPECT_LT(peak, rss_before + kBoundKib);

  // Polling again, every byte arrives intact.
  pair.server.resume();
  EXPECT_TRUE(pair.server.wait_for(
      [&] {
        std::lock_guard lock(mutex);
        if (receivers.size() < kStreams) return false;
        for (auto& r : receivers) {
          if (!r->finished() && !r->connection_closed()) return false;
        }
        return true;
      },
      300s));
  const auto expected = pattern_checksum(kBytesPerStream);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(receivers.size(), static_cast<std::size_t>(kStreams));
    for (auto& r : receivers) {
      EXPECT_TRUE(r->finished()) << r->close_reason();
      EXPECT_EQ(r->received(), kBytesPerStream);
      EXPECT_EQ(r->checksum(), expected);
    }
  }
  senders.clear();
  pair.server.set_hook({});
  pair.close_and_check();
}

}  // namespace
}  // namespace hq::testing

// Load on the C interface over loopback, each case checked event by event by
// the EventChecker: many connections on one endpoint, runtimes opened and
// closed with live connections, and a host that stops polling while its
// peer keeps sending. Peak memory is printed for the record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stress_host.h"
#include "support/c_host.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

void record_rss(const char* label) {
  std::printf("[ memory ] %s: peak RSS %llu KiB, now %llu KiB\n", label,
              static_cast<unsigned long long>(peak_rss_kib()),
              static_cast<unsigned long long>(current_rss_kib()));
  ::testing::Test::RecordProperty(std::string(label) + "_peak_rss_kib", std::to_string(peak_rss_kib()));
}

TEST(Stress, ThousandConcurrentConnectionsToOneEndpoint) {
  constexpr std::uint64_t kConnections = 1000;
  reset_peak_rss();
  CHost server, client;
  std::uint16_t port = 0;
  const auto listener = server.open_endpoint(seed_of_fill(1), true, &port);
  ASSERT_NE(listener, 0u);
  const auto dialer = client.open_endpoint(seed_of_fill(2), false);
  ASSERT_NE(dialer, 0u);

  std::vector<std::uint64_t> connections;
  for (std::uint64_t i = 0; i < kConnections; ++i) {
    auto c = client.connect(dialer, loopback(port));
    ASSERT_NE(c, 0u);
    connections.push_back(c);
  }
  ASSERT_TRUE(client.wait_for(seen(client, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, kConnections), 180s))
      << client.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) << " connected, "
      << client.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED) << " closed";
  ASSERT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, kConnections), 60s));
  EXPECT_EQ(client.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED), 0u);

  // All of them are live at once: a stream on each carries 1 KiB and its
  // end to the server.
  const std::vector<std::uint8_t> kilobyte(1024, 0x33);
  for (auto c : connections) {
    const auto s = client.open_stream(c, true);
    ASSERT_NE(s, 0u);
    ASSERT_EQ(halvora_quic_stream_send(client.runtime(), s, kilobyte.data(), 1024, 1), 0);
  }
  ASSERT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_STREAM_OPENED, kConnections), 60s));
  EXPECT_TRUE(server.wait_for(
      [&] { return server.checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA) >= 2 * kConnections; },
      60s))
      << server.checker().events_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA) << " data events";
  record_rss("thousand_connections");

  // Closing the dialing endpoint ends every connection on both sides.
  halvora_quic_endpoint_close(client.runtime(), dialer);
  EXPECT_TRUE(client.wait_for(seen(client, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 60s));
  EXPECT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_CONNECTION_CLOSED, kConnections), 60s));
  halvora_quic_endpoint_close(server.runtime(), listener);
  EXPECT_TRUE(server.wait_for(seen(server, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 30s));
  expect_clean(client, "client");
  expect_clean(server, "server");
}

TEST(Stress, HundredRuntimesWithLiveConnectionsOpenAndClose) {
  constexpr int kRuntimes = 100;
  std::uint64_t rss_after_warmup = 0;
  for (int i = 0; i < kRuntimes; ++i) {
    CHost host;
    std::uint16_t port = 0;
    ASSERT_NE(host.open_endpoint(seed_of_fill(1), true, &port), 0u);
    const auto dialer = host.open_endpoint(seed_of_fill(2), false);
    const auto conn = host.connect(dialer, loopback(port));
    ASSERT_NE(conn, 0u);
    ASSERT_TRUE(host.wait_for(
        [&] {
          return host.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) == 1 &&
                 host.checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) == 1;
        },
        20s))
        << "runtime " << i;
    EXPECT_EQ(halvora_quic_connection_send_datagram(host.runtime(), conn, nullptr, 0), 0);
    EXPECT_TRUE(host.checker().violations().empty()) << host.checker().violations().front();
    // Closed with both connections live; the destructor closes the runtime.
    host.close_runtime();
    if (i == 19) rss_after_warmup = current_rss_kib();
  }
  const auto rss_at_end = current_rss_kib();
  std::printf("[ memory ] hundred_runtimes: RSS after 20 runtimes %llu KiB, after %d %llu KiB\n",
              static_cast<unsigned long long>(rss_after_warmup), kRuntimes,
              static_cast<unsigned long long>(rss_at_end));
#ifndef HQ_SANITIZED
  // Sanitizers keep freed memory in quarantine, so only a plain build can
  // tell growth from retention.
  EXPECT_LT(rss_at_end, rss_after_warmup + 16 * 1024) << "RSS grew over 80 runtimes";
#endif
}

TEST(Stress, AHostThatStopsPollingForTenSecondsStaysBounded) {
  CHost reader, writer;
  std::uint16_t port = 0;
  const auto listener = reader.open_endpoint(seed_of_fill(1), true, &port);
  const auto dialer = writer.open_endpoint(seed_of_fill(2), false);
  const auto conn = writer.connect(dialer, loopback(port));
  ASSERT_NE(conn, 0u);
  ASSERT_TRUE(writer.wait_for(seen(writer, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, 1), 20s));
  ASSERT_TRUE(reader.wait_for(seen(reader, HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, 1), 20s));
  std::int32_t max_size = 0;
  ASSERT_EQ(halvora_quic_connection_max_datagram_size(writer.runtime(), conn, &max_size), 0);
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(max_size), 0x5a);

  reader.pause();
  reset_peak_rss();
  const auto rss_before = current_rss_kib();
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      if (halvora_quic_connection_send_datagram(writer.runtime(), conn, payload.data(),
                                                static_cast<std::int32_t>(payload.size())) == 0) {
        ++sent;
      }
      std::this_thread::yield();
    }
  });
  // The scenario itself: ten seconds without a single poll.
  std::this_thread::sleep_for(10s);
  stop = true;
  sender.join();
  const auto peak = peak_rss_kib();
  std::printf(
      "[ memory ] paused_host: %llu datagrams of %d bytes sent in 10 s; RSS %llu KiB before, peak %llu KiB\n",
      static_cast<unsigned long long>(sent.load()), max_size, static_cast<unsigned long long>(rss_before),
      static_cast<unsigned long long>(peak));
  ::testing::Test::RecordProperty("paused_host_peak_rss_kib", std::to_string(peak));
  // 4096 queued events of at most ~1.2 KB, plus the transport's buffers:
  // far below what 10 s of sending would take if nothing stopped it.
  // Sanitizers keep freed blocks in quarantine (AddressSanitizer: up to
  // 256 MiB, which the sender's churn fills) and add shadow memory.
#ifdef HQ_SANITIZED
  constexpr std::uint64_t kBoundKib = 768 * 1024;
#else
  constexpr std::uint64_t kBoundKib = 256 * 1024;
#endif
  EXPECT_LT(peak, rss_before + kBoundKib);

  std::atomic<std::uint64_t> close_code{0};
  reader.set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t>) {
    if (e.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) close_code = e.code;
  });
  reader.resume();
  // Let the reader take in what its socket still holds first: the close is
  // one packet, repeated only when the reader sends something, and on a
  // loaded machine a receive buffer still full of datagrams can drop it.
  std::uint64_t datagrams_seen = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader.wait_for(
      [&] {
        const auto n = reader.checker().events_of_kind(HALVORA_QUIC_EVENT_DATAGRAM);
        const auto now = std::chrono::steady_clock::now();
        if (n != datagrams_seen) {
          datagrams_seen = n;
          quiet_since = now;
          return false;
        }
        return now - quiet_since >= 300ms;
      },
      60s));
  // The connection survived the pause: a close from the writer arrives with
  // its code after everything queued.
  halvora_quic_connection_close(writer.runtime(), conn, 7, "done");
  EXPECT_TRUE(reader.wait_for(seen(reader, HALVORA_QUIC_EVENT_CONNECTION_CLOSED, 1), 30s));
  EXPECT_EQ(close_code.load(), 7u);
  EXPECT_GT(reader.checker().events_of_kind(HALVORA_QUIC_EVENT_DATAGRAM), 0u);
  halvora_quic_endpoint_close(reader.runtime(), listener);
  halvora_quic_endpoint_close(writer.runtime(), dialer);
  EXPECT_TRUE(reader.wait_for(seen(reader, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 20s));
  EXPECT_TRUE(writer.wait_for(seen(writer, HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, 1), 20s));
  expect_clean(reader, "reader");
  expect_clean(writer, "writer");
}

}  // namespace
}  // namespace hq::testing

// Connection benchmarks: handshake rate, datagram rate with loss, and the
// memory of idle connections.
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bench_peers.h"
#include "cli_error.h"

namespace hq_tool {

namespace {

constexpr auto kSetupLimit = std::chrono::seconds(10);

BenchClock::duration seconds(double value) {
  return std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(value));
}

bool is_closed(const EventView& e, std::uint64_t connection) {
  return e.record.connection == connection && e.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED;
}

}  // namespace

double measure_handshakes_per_s(const BenchSettings& settings) {
  BenchServer server(ServeMode::kIdle);
  BenchClient client;
  auto t0 = BenchClock::now();
  auto stop_at = t0 + seconds(settings.handshake_seconds);
  std::uint64_t completed = 0;
  while (BenchClock::now() < stop_at) {
    std::uint64_t connection = client.connect(server, BenchClock::now() + kSetupLimit);
    halvora_quic_connection_close(client.rt(), connection, 0, "");
    // The closed event is queued before the close returns; take it so the
    // queue stays empty.
    client.wait_for([&](const EventView& e) { return is_closed(e, connection); },
                    BenchClock::now() + kSetupLimit, "the close");
    ++completed;
    if (completed % 50 == 0) settings.progress("handshakes: " + std::to_string(completed));
  }
  return completed / std::chrono::duration<double>(BenchClock::now() - t0).count();
}

DatagramFigures measure_datagrams(const BenchSettings& settings) {
  constexpr std::size_t kPayloadSize = 1000;
  BenchServer server(ServeMode::kCountDatagrams);
  BenchClient client;
  std::uint64_t connection = client.connect(server, BenchClock::now() + kSetupLimit);
  std::int32_t max_size = 0;
  if (halvora_quic_connection_max_datagram_size(client.rt(), connection, &max_size) != HALVORA_QUIC_OK ||
      max_size < static_cast<std::int32_t>(kPayloadSize)) {
    throw CliError("bench: the connection cannot carry " + std::to_string(kPayloadSize) + "-byte datagrams");
  }
  std::vector<std::uint8_t> payload(kPayloadSize, 0x42);
  auto t0 = BenchClock::now();
  auto stop_at = t0 + seconds(settings.datagram_seconds);
  auto next_progress = t0;
  std::uint64_t sent = 0;
  std::uint64_t failures = 0;
  // The sender stays at most kWindow datagrams ahead of what the receiver has
  // counted, as an application with feedback from its peer would. Without it
  // this thread offers datagrams faster than one connection can encrypt them
  // and the send buffer drops the oldest, which measures this loop rather
  // than the library (quinn-peer's sender is held back the same way by
  // sharing its runtime's threads with the connection). Datagrams the
  // receiver has not seen for kGiveUp are written off as lost, so a real loss
  // does not shrink the window for good.
  constexpr std::int64_t kWindow = 256;
  constexpr auto kGiveUp = std::chrono::milliseconds(5);
  std::uint64_t written_off = 0;
  auto last_progress = t0;
  std::uint64_t last_delivered = 0;
  for (auto now = t0; now < stop_at; now = BenchClock::now()) {
    std::uint64_t delivered = server.datagrams_received();
    if (delivered != last_delivered) {
      last_delivered = delivered;
      last_progress = now;
    }
    // Signed: datagrams written off may still arrive.
    auto ahead = static_cast<std::int64_t>(sent - delivered - written_off);
    if (ahead >= kWindow) {
      if (now - last_progress < kGiveUp) {
        std::this_thread::yield();
        continue;
      }
      written_off = sent - delivered;
      last_progress = now;
    }
    if (halvora_quic_connection_send_datagram(client.rt(), connection, payload.data(),
                                              static_cast<std::int32_t>(payload.size())) == HALVORA_QUIC_OK) {
      ++sent;
    } else if (++failures > 1000) {
      throw CliError("bench: datagrams keep failing: " + client.last_error());
    }
    // quinn-peer yields to its scheduler after every send; so does this loop.
    std::this_thread::yield();
    if (now >= next_progress) {
      settings.progress("datagrams: " + std::to_string(sent) + " sent, " +
                        std::to_string(server.datagrams_received()) + " delivered");
      next_progress = now + std::chrono::milliseconds(200);
    }
  }
  double send_seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
  // What is queued or in flight lands within a few round trips: wait until
  // the count stops moving.
  std::uint64_t delivered = server.datagrams_received();
  auto settle_deadline = BenchClock::now() + std::chrono::seconds(3);
  for (auto quiet_since = BenchClock::now(); BenchClock::now() < settle_deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::uint64_t now_delivered = server.datagrams_received();
    if (now_delivered != delivered) {
      delivered = now_delivered;
      quiet_since = BenchClock::now();
    } else if (BenchClock::now() - quiet_since > std::chrono::milliseconds(300)) {
      break;
    }
  }
  halvora_quic_connection_close(client.rt(), connection, 0, "done");
  double lost = sent > delivered ? static_cast<double>(sent - delivered) : 0.0;
  return {delivered / send_seconds, sent == 0 ? 0.0 : 100.0 * lost / static_cast<double>(sent)};
}

double measure_idle_connection_kb(const BenchSettings& settings) {
  constexpr int kConnections = 1000;
  BenchServer server(ServeMode::kIdle);
  BenchClient client;
  // One connection first, so that what every endpoint allocates once is
  // already counted in the baseline.
  std::uint64_t warm_up = client.connect(server, BenchClock::now() + kSetupLimit);
  std::uint64_t before = resident_bytes();
  std::vector<std::uint64_t> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(client.start_connection(server));
  auto deadline = BenchClock::now() + std::chrono::seconds(60);
  int connected = 0;
  while (connected < kConnections) {
    EventView event = client.wait_for(
        [](const EventView& e) {
          return e.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED ||
                 e.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED;
        },
        deadline, "1000 handshakes");
    if (event.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      throw CliError("bench: an idle connection failed: " + event.payload_text());
    }
    if (++connected % 100 == 0) settings.progress("idle connections: " + std::to_string(connected));
  }
  while (server.connections_accepted() < kConnections + 1 && BenchClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::uint64_t after = resident_bytes();
  for (std::uint64_t connection : connections)
    halvora_quic_connection_close(client.rt(), connection, 0, "done");
  halvora_quic_connection_close(client.rt(), warm_up, 0, "done");
  // Both ends live in this process: 1000 connections are 2000 connection
  // records, one per end, and a figure per end is what a host pays.
  double per_end = after > before ? static_cast<double>(after - before) / (2.0 * kConnections) : 0.0;
  return per_end / 1024.0;
}

}  // namespace hq_tool

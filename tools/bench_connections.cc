// Connection benchmarks: handshake rate, datagram rate with loss, and the
// memory of idle connections.
#include <algorithm>
#include <optional>
#include <span>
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

std::uint64_t read_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) value = value << 8 | bytes[i];
  return value;
}

// What the receiver has counted of the datagrams: read off the server in
// this process, or learnt from the counts a serving process sends back.
class DeliveredCount {
 public:
  DeliveredCount(const BenchFarEnd& server, BenchClient& client, std::uint64_t connection)
      : server_(server.local()), client_(client), connection_(connection) {}

  // The latest count, after waiting up to wait_ms for news.
  std::uint64_t latest(std::int32_t wait_ms = 0) {
    if (server_ != nullptr) {
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return server_->datagrams_received();
    }
    for (std::optional<EventView> event = client_.next_event(wait_ms); event; event = client_.next_event(0)) {
      if (event->record.kind == HALVORA_QUIC_EVENT_DATAGRAM && event->record.connection == connection_)
        count_ = std::max(count_, read_u64(event->payload));
    }
    return count_;
  }

  // The count once the sender has stopped; asked for over a stream when the
  // receiver is another process, whose counts sent back may have been lost.
  std::uint64_t final_count() {
    if (server_ != nullptr) return server_->datagrams_received();
    std::uint64_t stream = 0;
    if (halvora_quic_stream_open(client_.rt(), connection_, 1, &stream) != HALVORA_QUIC_OK)
      throw CliError("bench: cannot open a stream for the datagram count");
    const std::uint8_t request = 1;
    client_.send(stream, &request, sizeof request, true);
    std::vector<std::uint8_t> answer = client_.read_stream(stream, 8, BenchClock::now() + kSetupLimit);
    if (answer.size() != 8) throw CliError("bench: the datagram count was cut short");
    return std::max(count_, read_u64(answer));
  }

 private:
  BenchServer* server_;
  BenchClient& client_;
  std::uint64_t connection_;
  std::uint64_t count_ = 0;
};

}  // namespace

double measure_handshakes_per_s(const BenchSettings& settings) {
  BenchFarEnd server(settings, ServeMode::kIdle);
  BenchClient client(ServeMode::kIdle);
  auto t0 = BenchClock::now();
  auto stop_at = t0 + seconds(settings.handshake_seconds);
  std::uint64_t completed = 0;
  while (BenchClock::now() < stop_at) {
    std::uint64_t connection = client.connect(server.target(), BenchClock::now() + kSetupLimit);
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
  BenchFarEnd server(settings, ServeMode::kCountDatagrams);
  BenchClient client(ServeMode::kCountDatagrams);
  std::uint64_t connection = client.connect(server.target(), BenchClock::now() + kSetupLimit);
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
  DeliveredCount receiver(server, client, connection);
  for (auto now = t0; now < stop_at; now = BenchClock::now()) {
    std::uint64_t delivered = receiver.latest();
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
      settings.progress("datagrams: " + std::to_string(sent) + " sent, " + std::to_string(last_delivered) +
                        " delivered");
      next_progress = now + std::chrono::milliseconds(200);
    }
  }
  double send_seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
  // What is queued or in flight lands within a few round trips: wait until
  // the count stops moving.
  std::uint64_t delivered = receiver.latest();
  auto settle_deadline = BenchClock::now() + std::chrono::seconds(3);
  for (auto quiet_since = BenchClock::now(); BenchClock::now() < settle_deadline;) {
    std::uint64_t now_delivered = receiver.latest(20);
    if (now_delivered != delivered) {
      delivered = now_delivered;
      quiet_since = BenchClock::now();
    } else if (BenchClock::now() - quiet_since > std::chrono::milliseconds(300)) {
      break;
    }
  }
  delivered = std::max(delivered, receiver.final_count());
  halvora_quic_connection_close(client.rt(), connection, 0, "done");
  double lost = sent > delivered ? static_cast<double>(sent - delivered) : 0.0;
  return {delivered / send_seconds, sent == 0 ? 0.0 : 100.0 * lost / static_cast<double>(sent)};
}

double measure_idle_connection_kb(const BenchSettings& settings) {
  constexpr int kConnections = 1000;
  BenchFarEnd server(settings, ServeMode::kIdle);
  BenchClient client(ServeMode::kIdle);
  // One connection first, so that what every endpoint allocates once is
  // already counted in the baseline.
  std::uint64_t warm_up = client.connect(server.target(), BenchClock::now() + kSetupLimit);
  std::uint64_t before = resident_bytes();
  std::vector<std::uint64_t> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(client.start_connection(server.target()));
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
  // A serving process is not watched: only this end is measured there.
  while (server.local() != nullptr && server.local()->connections_accepted() < kConnections + 1 &&
         BenchClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::uint64_t after = resident_bytes();
  for (std::uint64_t connection : connections)
    halvora_quic_connection_close(client.rt(), connection, 0, "done");
  halvora_quic_connection_close(client.rt(), warm_up, 0, "done");
  // Both ends live in this process unless the server is another one: then
  // 1000 connections are 2000 connection records, one per end, and a
  // figure per end is what a host pays.
  const double ends = server.local() != nullptr ? 2.0 : 1.0;
  double per_end = after > before ? static_cast<double>(after - before) / (ends * kConnections) : 0.0;
  return per_end / 1024.0;
}

}  // namespace hq_tool

// Stream benchmarks: bulk throughput on one and on eight streams, 64-byte
// round trips and short streams.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "bench_figures.h"
#include "bench_peers.h"
#include "cli_error.h"

namespace hq_tool {

namespace {

constexpr std::size_t kWriteSize = 64 * 1024;
constexpr std::uint64_t kBulkLimitBytes = 1ull << 30;
constexpr auto kSetupLimit = std::chrono::seconds(10);
constexpr auto kAnswerLimit = std::chrono::seconds(60);

std::uint64_t read_u64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) value = value << 8 | bytes[i];
  return value;
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / 1000000) + " MB"; }

struct BulkRun {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  struct halvora_quic_connection_stats stats = {};
};

// Writes to the streams in turn until 1 GiB or the time limit, finishes
// them, and waits for every stream's count.
BulkRun run_bulk(const BenchSettings& settings, int stream_count, const char* name) {
  BenchFarEnd server(settings, ServeMode::kCountBytes);
  BenchClient client(ServeMode::kCountBytes);
  std::uint64_t connection = client.connect(server.target(), BenchClock::now() + kSetupLimit);
  std::vector<std::uint64_t> streams(stream_count);
  for (std::uint64_t& stream : streams) {
    if (halvora_quic_stream_open(client.rt(), connection, 1, &stream) != HALVORA_QUIC_OK) {
      throw CliError("bench: cannot open a stream");
    }
  }
  std::vector<std::uint8_t> chunk(kWriteSize, 0xab);
  double cpu0 = process_cpu_seconds();
  auto t0 = BenchClock::now();
  auto stop_at = t0 + std::chrono::duration_cast<BenchClock::duration>(
                          std::chrono::duration<double>(settings.bulk_seconds));
  auto next_progress = t0;
  std::uint64_t sent = 0;
  for (std::size_t turn = 0; sent < kBulkLimitBytes; ++turn) {
    auto now = BenchClock::now();
    if (now >= stop_at) break;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteSize, kBulkLimitBytes - sent));
    client.send(streams[turn % streams.size()], chunk.data(), n, false);
    sent += n;
    if (now >= next_progress) {
      settings.progress(std::string(name) + ": " + megabytes(sent) + " queued");
      next_progress = now + std::chrono::milliseconds(200);
    }
  }
  for (std::uint64_t stream : streams) client.send(stream, nullptr, 0, true);
  // The answers come in any order: gather them per stream.
  std::map<std::uint64_t, std::vector<std::uint8_t>> answers;
  for (std::uint64_t stream : streams) answers[stream];
  auto answer_deadline = BenchClock::now() + kAnswerLimit;
  for (std::size_t complete = 0; complete < streams.size();) {
    EventView event = client.wait_for(
        [&](const EventView& e) {
          return e.record.kind == HALVORA_QUIC_EVENT_STREAM_DATA && answers.count(e.record.stream) != 0;
        },
        answer_deadline, "the byte counts");
    std::vector<std::uint8_t>& answer = answers[event.record.stream];
    if (event.record.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
      if (answer.size() != 8) throw CliError("bench: a byte count was cut short");
      ++complete;
    } else {
      answer.insert(answer.end(), event.payload.begin(), event.payload.end());
    }
  }
  std::uint64_t counted = 0;
  for (const auto& [stream, answer] : answers) counted += read_u64(answer);
  BulkRun run;
  run.seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
  run.cpu_seconds = process_cpu_seconds() - cpu0;
  run.bytes = counted;
  if (counted != sent) {
    throw CliError("bench: the server counted " + std::to_string(counted) + " bytes, " +
                   std::to_string(sent) + " were sent");
  }
  run.stats.size = sizeof run.stats;
  halvora_quic_connection_stats(client.rt(), connection, &run.stats);
  halvora_quic_connection_close(client.rt(), connection, 0, "done");
  return run;
}

}  // namespace

BulkFigures measure_bulk(const BenchSettings& settings) {
  BulkRun run = run_bulk(settings, 1, "bulk");
  return {run.bytes / run.seconds / 1e6, run.cpu_seconds / (static_cast<double>(run.bytes) / (1ull << 30)),
          static_cast<double>(run.stats.smoothed_rtt_us), static_cast<double>(run.stats.packets_lost)};
}

double measure_parallel8_mb_s(const BenchSettings& settings) {
  BulkRun run = run_bulk(settings, 8, "parallel8");
  return run.bytes / run.seconds / 1e6;
}

RttFigures measure_rtt(const BenchSettings& settings) {
  constexpr int kIterations = 1000;
  constexpr std::size_t kPingSize = 64;
  BenchFarEnd server(settings, ServeMode::kEcho);
  BenchClient client(ServeMode::kEcho);
  std::uint64_t connection = client.connect(server.target(), BenchClock::now() + kSetupLimit);
  std::uint64_t stream = 0;
  if (halvora_quic_stream_open(client.rt(), connection, 1, &stream) != HALVORA_QUIC_OK) {
    throw CliError("bench: cannot open a stream");
  }
  std::vector<std::uint8_t> ping(kPingSize, 0x5a);
  std::vector<double> micros;
  micros.reserve(kIterations);
  for (int i = 0; i < kIterations; ++i) {
    auto t1 = BenchClock::now();
    client.send(stream, ping.data(), ping.size(), false);
    client.read_stream(stream, kPingSize, t1 + kSetupLimit);
    micros.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - t1).count());
    if (i % 100 == 0) settings.progress("rtt: " + std::to_string(i) + " of " + std::to_string(kIterations));
  }
  halvora_quic_connection_close(client.rt(), connection, 0, "done");
  std::sort(micros.begin(), micros.end());
  std::size_t n = micros.size();
  double median = n % 2 == 1 ? micros[n / 2] : (micros[n / 2 - 1] + micros[n / 2]) / 2;
  // Nearest rank, as quinn-peer takes it.
  std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  return {median, micros[std::clamp<std::size_t>(rank, 1, n) - 1]};
}

StreamFigures measure_streams(const BenchSettings& settings) {
  constexpr int kStreams = 1000;
  constexpr std::size_t kMessageSize = 100;
  BenchFarEnd server(settings, ServeMode::kEchoAtEnd);
  BenchClient client(ServeMode::kEchoAtEnd);
  std::uint64_t connection = client.connect(server.target(), BenchClock::now() + kSetupLimit);
  std::vector<std::uint8_t> message(kMessageSize, 0x33);
  const double cpu0 = process_cpu_seconds();
  auto t0 = BenchClock::now();
  for (int i = 0; i < kStreams; ++i) {
    std::uint64_t stream = 0;
    if (halvora_quic_stream_open(client.rt(), connection, 1, &stream) != HALVORA_QUIC_OK) {
      throw CliError("bench: cannot open a stream");
    }
    client.send(stream, message.data(), message.size(), true);
    bool finished = false;
    std::vector<std::uint8_t> echo =
        client.read_stream(stream, kMessageSize + 1, BenchClock::now() + kSetupLimit, &finished);
    if (!finished || echo.size() != kMessageSize) throw CliError("bench: a short stream's echo was wrong");
    if (i % 100 == 0) settings.progress("streams: " + std::to_string(i) + " of " + std::to_string(kStreams));
  }
  double seconds = std::chrono::duration<double>(BenchClock::now() - t0).count();
  const double cpu_seconds = process_cpu_seconds() - cpu0;
  halvora_quic_connection_close(client.rt(), connection, 0, "done");
  return {kStreams / seconds, cpu_seconds * 1000 / kStreams};
}

}  // namespace hq_tool

// halvora_quic_connection_stats from a host thread while a bulk transfer
// runs between two runtimes of this process on loopback, through the C
// interface only.
//   Rounds of three transfers: one alone, one while a host thread wakes
//   1,000 times a second and calls nothing, and one while it reads the
//   sender's statistics at each wake; each prints its throughput, the last
//   also the calls' median and 99th percentile.
//   Then one transfer while a host thread reads them without pause: the
//   call's cost when it meets the worker at its busiest.
//
//   hq_connection_stats_bench [SECONDS_PER_TRANSFER] [ROUNDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvora_quic.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stats = struct halvora_quic_connection_stats;

constexpr std::size_t kWriteSize = 64 * 1024;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// kWakeOnly: a host thread that wakes 1,000 times a second and calls
// nothing, the control for what the waking alone costs the workers.
enum class Reader { kNone, kWakeOnly, kPerMillisecond, kFlatOut };

struct Round {
  double mb_s = 0;
  double median_ns = 0;
  double p99_ns = 0;
  std::size_t calls = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

class Pair {
 public:
  Pair() {
    check(halvora_quic_runtime_open(&server_) == HALVORA_QUIC_OK, "runtime");
    check(halvora_quic_runtime_open(&client_) == HALVORA_QUIC_OK, "runtime");
    std::uint8_t seed[32];
    check(halvora_quic_generate_seed(seed) == HALVORA_QUIC_OK, "seed");
    std::uint16_t port = 0;
    check(halvora_quic_endpoint_open(server_, "127.0.0.1:0", seed, true, 1, nullptr, 0, &listener_, &port,
                                     nullptr) == HALVORA_QUIC_OK,
          "listener");
    check(halvora_quic_generate_seed(seed) == HALVORA_QUIC_OK, "seed");
    check(halvora_quic_endpoint_open(client_, "127.0.0.1:0", seed, false, 1, nullptr, 0, &dialer_, nullptr,
                                     nullptr) == HALVORA_QUIC_OK,
          "dialer");
    address_ = "127.0.0.1:" + std::to_string(port);
  }
  ~Pair() {
    halvora_quic_runtime_close(client_);
    halvora_quic_runtime_close(server_);
  }

  Round transfer(double seconds, Reader reader) {
    std::uint64_t conn = 0;
    check(halvora_quic_connection_open(client_, dialer_, address_.c_str(), nullptr, nullptr, &conn) ==
              HALVORA_QUIC_OK,
          "connect");
    wait_for(client_, conn, HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    std::uint64_t stream = 0;
    check(halvora_quic_stream_open(client_, conn, 1, &stream) == HALVORA_QUIC_OK, "stream");

    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> finished{false};
    std::thread server([&] { count_bytes(received, finished); });
    std::atomic<bool> stop_client_events{false};
    std::thread client_events([&] { drain(client_, stop_client_events); });

    std::atomic<bool> stop_reader{false};
    std::vector<double> call_ns;
    std::thread reading;
    if (reader != Reader::kNone) {
      call_ns.reserve(reader == Reader::kFlatOut ? 1 << 24 : 1 << 16);
      reading = std::thread([&] { read_stats(conn, reader, stop_reader, call_ns); });
    }

    std::vector<std::uint8_t> chunk(kWriteSize, 0x5a);
    const auto t0 = Clock::now();
    const auto stop_at =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t sent = 0;
    while (Clock::now() < stop_at) {
      send(stream, chunk.data(), chunk.size(), false);
      sent += chunk.size();
    }
    send(stream, nullptr, 0, true);
    server.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    stop_reader = true;
    if (reading.joinable()) reading.join();
    halvora_quic_connection_close(client_, conn, 0, "done");
    stop_client_events = true;
    client_events.join();
    check(received == sent, "the server counted other bytes than were sent");

    Round round;
    round.mb_s = static_cast<double>(received) / elapsed / 1e6;
    round.calls = call_ns.size();
    round.median_ns = percentile(call_ns, 0.5);
    round.p99_ns = percentile(call_ns, 0.99);
    return round;
  }

 private:
  // As halvora-quic bench sends: a full queue is tried again after a pause
  // that grows to 2 ms, which leaves the workers the cores.
  void send(std::uint64_t stream, const std::uint8_t* data, std::size_t n, bool fin) {
    std::chrono::microseconds pause(50);
    for (;;) {
      const std::int32_t r =
          halvora_quic_stream_send(client_, stream, data, static_cast<std::int32_t>(n), fin ? 1 : 0);
      if (r == HALVORA_QUIC_OK) return;
      check(r == HALVORA_QUIC_ERR_WOULD_BLOCK, "send");
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
  }

  static void wait_for(halvora_quic_runtime* runtime, std::uint64_t conn, std::uint32_t kind) {
    halvora_quic_event e;
    std::uint8_t payload[256];
    std::uint32_t len = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      const std::int32_t r = halvora_quic_next_event(runtime, 100, &e, payload, sizeof payload, &len);
      check(r != HALVORA_QUIC_BUFFER_TOO_SMALL && r >= 0, "next_event");
      // The last transfer's connection may still report its end.
      if (r != HALVORA_QUIC_EVENT_READY || e.connection != conn) continue;
      if (e.kind == kind) return;
      check(e.kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED, "connection lost");
    }
    throw std::runtime_error("no handshake");
  }

  // The server's host: counts stream bytes until the stream's end.
  void count_bytes(std::atomic<std::uint64_t>& received, std::atomic<bool>& finished) {
    std::vector<std::uint8_t> payload(1 << 17);
    halvora_quic_event e;
    std::uint32_t len = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    while (Clock::now() < deadline) {
      const std::int32_t r = halvora_quic_next_event(server_, 100, &e, payload.data(),
                                                     static_cast<std::int32_t>(payload.size()), &len);
      check(r >= 0 && r != HALVORA_QUIC_BUFFER_TOO_SMALL, "server next_event");
      if (r != HALVORA_QUIC_EVENT_READY || e.kind != HALVORA_QUIC_EVENT_STREAM_DATA) continue;
      if (e.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
        finished = true;
        return;
      }
      received.fetch_add(e.data_len, std::memory_order_relaxed);
    }
  }

  static void drain(halvora_quic_runtime* runtime, std::atomic<bool>& stop) {
    halvora_quic_event e;
    std::uint8_t payload[2048];
    std::uint32_t len = 0;
    while (!stop) halvora_quic_next_event(runtime, 20, &e, payload, sizeof payload, &len);
  }

  void read_stats(std::uint64_t conn, Reader reader, std::atomic<bool>& stop, std::vector<double>& call_ns) {
    auto next = Clock::now();
    while (!stop) {
      if (reader != Reader::kFlatOut) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      if (reader == Reader::kWakeOnly) continue;
      Stats s{};
      s.size = sizeof s;
      const auto t = Clock::now();
      const std::int32_t r = halvora_quic_connection_stats(client_, conn, &s);
      const auto d = Clock::now() - t;
      check(r == HALVORA_QUIC_OK, "stats");
      call_ns.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    }
  }

  halvora_quic_runtime* server_ = nullptr;
  halvora_quic_runtime* client_ = nullptr;
  std::uint64_t listener_ = 0, dialer_ = 0;
  std::string address_;
};

double median(std::vector<double> v) { return percentile(v, 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  try {
    Pair pair;
    // Each round runs the three in another order, so that none always
    // follows the same one.
    constexpr Reader kArms[] = {Reader::kNone, Reader::kWakeOnly, Reader::kPerMillisecond};
    std::vector<double> mb_s[3], reading_ratio, waking_ratio, medians;
    for (int i = 0; i < rounds; ++i) {
      Round r[3];
      for (int k = 0; k < 3; ++k) {
        const int arm = (i + k) % 3;
        r[arm] = pair.transfer(seconds, kArms[arm]);
      }
      std::printf(
          "round %d: alone %.0f MB/s; waking 1000/s %.0f MB/s; reading 1000/s %.0f MB/s, %zu calls, median "
          "%.0f ns, p99 %.0f ns\n",
          i + 1, r[0].mb_s, r[1].mb_s, r[2].mb_s, r[2].calls, r[2].median_ns, r[2].p99_ns);
      for (int k = 0; k < 3; ++k) mb_s[k].push_back(r[k].mb_s);
      reading_ratio.push_back(r[2].mb_s / r[0].mb_s);
      waking_ratio.push_back(r[1].mb_s / r[0].mb_s);
      medians.push_back(r[2].median_ns);
    }
    std::printf(
        "medians: alone %.0f MB/s, waking %.0f MB/s, reading %.0f MB/s; ratios to alone: waking %.3f, "
        "reading "
        "%.3f\n",
        median(mb_s[0]), median(mb_s[1]), median(mb_s[2]), median(waking_ratio), median(reading_ratio));
    std::printf("call at 1000/s: median of the rounds' medians %.0f ns\n", median(medians));
    const Round flat = pair.transfer(seconds, Reader::kFlatOut);
    std::printf("reading without pause: %.0f MB/s, %zu calls, median %.0f ns, p99 %.0f ns\n", flat.mb_s,
                flat.calls, flat.median_ns, flat.p99_ns);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hq_connection_stats_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

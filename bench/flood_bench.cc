// hq_flood_bench: one hostile machine against an endpoint that accepts
// connections, on loopback. The server runs in a child process (an engine
// endpoint with the library's defaults, its host accepting everything) so
// that its memory and CPU are its own; this process plays the attacker
// (valid Initials from many ports of 127.0.0.2, following Retries and then
// silent, and short-header junk), opens one legitimate connection from
// 127.0.0.1 during the flood, and reports once a second: the server's RSS,
// CPU, half-open attempts and kernel drops at its socket, then how the
// memory settles after the flood.
//
//   hq_flood_bench [--initials N] [--rate R] [--ports P] [--threads T]
//                  [--junk N] [--junk-rate R] [--junk-after S] [--junk-ports P] [--legit-at S]
//                  [--after S] [--floods N] [--sources N] [--no-follow]
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/engine_endpoints.h"
#include "support/initial_flood.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  hq::testing::FloodPlan plan;
  double legit_at = 3;
  double after = 60;
  int floods = 1;  // one after another against the same server
};

// The server's side: runs until its parent closes `control`, writing its
// port and then a line of statistics every 100 ms to `report`.
[[noreturn]] void serve(int control, int report) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  auto server = hq::testing::make_engine_endpoint(io, *hq::testing::identity_of_fill(1), true);
  asio::co_spawn(
      server->executor(),
      [server]() -> asio::awaitable<void> {
        while (auto c = co_await server->accept()) {
          asio::co_spawn(
              server->executor(),
              [c]() -> asio::awaitable<void> {
                if (co_await c->handshake()) co_return;
                co_await c->closed();
              },
              asio::detached);
        }
      },
      asio::detached);
  std::error_code ec;
  const auto port = server->local_address(ec).port();
  dprintf(report, "%u\n", port);
  std::thread watch([&] {
    char b;
    while (::read(control, &b, 1) > 0) {
    }
    if (std::getenv("HQ_FLOOD_MALLOC_STATS")) malloc_stats();
    _exit(0);
  });
  for (;;) {
    std::this_thread::sleep_for(100ms);
    auto s = asio::co_spawn(
                 server->executor(),
                 [server]() -> asio::awaitable<hq::quic::Endpoint::Stats> { co_return server->stats(); },
                 asio::use_future)
                 .get();
    dprintf(report, "%llu %llu %llu %llu %llu %llu %llu\n", (unsigned long long)s.half_open,
            (unsigned long long)s.retries_sent, (unsigned long long)s.initials_refused,
            (unsigned long long)s.stateless_resets_sent, (unsigned long long)s.stateless_resets_limited,
            (unsigned long long)s.datagrams_in, (unsigned long long)s.datagrams_out);
  }
}

double rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Datagrams the kernel dropped at the server's socket (127.0.0.1:port).
unsigned long long kernel_drops(unsigned port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    if (line.find(want) == std::string::npos) continue;
    auto last = line.find_last_not_of(' ');
    auto start = line.find_last_of(' ', last);
    return std::strtoull(line.c_str() + start + 1, nullptr, 10);
  }
  return 0;
}

struct ServerStats {
  unsigned long long half_open = 0, retries = 0, refused = 0, resets = 0, resets_limited = 0, in = 0, out = 0;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> double { return i + 1 < argc ? std::atof(argv[++i]) : 0; };
    if (a == "--initials")
      o.plan.initials = static_cast<std::size_t>(next());
    else if (a == "--rate")
      o.plan.initials_per_second = next();
    else if (a == "--ports")
      o.plan.ports = static_cast<std::size_t>(next());
    else if (a == "--threads")
      o.plan.threads = static_cast<std::size_t>(next());
    else if (a == "--junk")
      o.plan.junk = static_cast<std::size_t>(next());
    else if (a == "--junk-rate")
      o.plan.junk_per_second = next();
    else if (a == "--junk-after")
      o.plan.junk_after = std::chrono::milliseconds(static_cast<long>(next() * 1000));
    else if (a == "--junk-ports")
      o.plan.junk_ports = static_cast<std::size_t>(next());
    else if (a == "--legit-at")
      o.legit_at = next();
    else if (a == "--after")
      o.after = next();
    else if (a == "--sources") {
      // 127.0.0.2 onwards, one a worker thread in turn
      o.plan.source_addresses.clear();
      const int n = std::max(1, static_cast<int>(next()));
      for (int k = 0; k < n; ++k) o.plan.source_addresses.push_back("127.0.0." + std::to_string(2 + k));
    } else if (a == "--floods")
      o.floods = std::max(1, static_cast<int>(next()));
    else if (a == "--no-follow")
      o.plan.follow_retry = false;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  o.plan.max_duration = std::chrono::milliseconds(static_cast<long>(
      1000 * (static_cast<double>(o.plan.initials) / std::max(1.0, o.plan.initials_per_second) +
              static_cast<double>(o.plan.junk) / std::max(1.0, o.plan.junk_per_second) +
              std::chrono::duration<double>(o.plan.junk_after).count() + 30)));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.plan.initials = 200000;
  o.plan.initials_per_second = 20000;
  o.plan.ports = 1024;
  o.plan.threads = 6;
  if (!parse(argc, argv, o)) return 2;

  int control[2], report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[1]);
    ::close(report[0]);
    serve(control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  FILE* from_server = ::fdopen(report[0], "r");
  unsigned port = 0;
  if (std::fscanf(from_server, "%u", &port) != 1) return 1;
  std::atomic<bool> reading{true};
  std::mutex stats_mutex;
  ServerStats latest;
  std::thread reader([&] {
    ServerStats s;
    while (reading && std::fscanf(from_server, "%llu %llu %llu %llu %llu %llu %llu", &s.half_open, &s.retries,
                                  &s.refused, &s.resets, &s.resets_limited, &s.in, &s.out) == 7) {
      std::lock_guard lock(stats_mutex);
      latest = s;
    }
  });
  auto server_stats = [&] {
    std::lock_guard lock(stats_mutex);
    return latest;
  };

  std::this_thread::sleep_for(500ms);
  const double baseline = rss_mb(child);
  o.plan.server =
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto client_ep = hq::testing::make_engine_endpoint(io, *hq::testing::identity_of_fill(2), false);

  const auto attacker_tls = hq::testing::client_tls_of(*hq::testing::identity_of_fill(7));
  std::unique_ptr<hq::testing::InitialFlood> flood;
  std::printf("baseline: server RSS %.1f MB\n", baseline);
  std::printf("%6s %9s %6s %9s %9s %9s %9s %9s %9s\n", "t(s)", "RSS(MB)", "CPU%", "half-open", "retries",
              "refused", "resets", "k-drops", "sent");
  auto start = Clock::now();
  double peak = baseline;
  double cpu_before = cpu_seconds(child);
  auto tick = start;
  unsigned long long max_half_open = 0;
  auto print_line = [&](double t) {
    const double cpu_now = cpu_seconds(child);
    const double wall = std::chrono::duration<double>(Clock::now() - tick).count();
    tick = Clock::now();
    const double rss = rss_mb(child);
    peak = std::max(peak, rss);
    auto s = server_stats();
    max_half_open = std::max(max_half_open, s.half_open);
    std::printf("%6.1f %9.1f %6.1f %9llu %9llu %9llu %9llu %9llu %9llu\n", t, rss,
                100 * (cpu_now - cpu_before) / std::max(wall, 1e-3), s.half_open, s.retries, s.refused,
                s.resets, kernel_drops(port), (unsigned long long)flood->counts().initials_sent.load());
    std::fflush(stdout);
    cpu_before = cpu_now;
  };
  for (int round = 1; round <= o.floods; ++round) {
    start = Clock::now();
    flood = std::make_unique<hq::testing::InitialFlood>(attacker_tls, o.plan);
    flood->start();
    std::future<double> legit;
    bool legit_started = false;
    peak = rss_mb(child);
    while (!flood->done()) {
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      if (!legit_started && t >= o.legit_at) {
        legit_started = true;
        legit = asio::co_spawn(
            client_ep->executor(),
            [client_ep, to = o.plan.server]() -> asio::awaitable<double> {
              const auto begun = Clock::now();
              auto c = client_ep->connect(to, "halvora.local");
              if (!c.connection) co_return -1;
              if (co_await c.connection->handshake()) co_return -1;
              const double took = std::chrono::duration<double>(Clock::now() - begun).count();
              c.connection->close(0, "done");
              co_return took;
            },
            asio::use_future);
      }
      std::this_thread::sleep_for(100ms);
      if (Clock::now() - tick >= 1s) print_line(t);
    }
    flood->wait();
    const double flood_end = std::chrono::duration<double>(Clock::now() - start).count();
    const auto& c = flood->counts();
    std::printf(
        "flood: %llu Initials, %llu Retries received, %llu followed, %llu junk, %llu resets back "
        "(%llu not smaller than their trigger); bytes to the server %llu, from it %llu\n",
        (unsigned long long)c.initials_sent.load(), (unsigned long long)c.retries_received.load(),
        (unsigned long long)c.retries_followed.load(), (unsigned long long)c.junk_sent.load(),
        (unsigned long long)c.resets_received.load(), (unsigned long long)c.resets_not_smaller.load(),
        (unsigned long long)c.bytes_sent.load(), (unsigned long long)c.bytes_received.load());
    if (legit_started) {
      if (legit.wait_for(30s) == std::future_status::ready) {
        const double took = legit.get();
        std::printf("legitimate connection at %.1f s: %s %.3f s\n", o.legit_at,
                    took >= 0 ? "completed in" : "FAILED", took);
      } else {
        std::printf("legitimate connection at %.1f s: no outcome in 30 s\n", o.legit_at);
      }
    }
    const auto settle_until = Clock::now() + std::chrono::duration<double>(o.after);
    while (Clock::now() < settle_until) {
      std::this_thread::sleep_for(1s);
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      print_line(t);
    }
    const double end_rss = rss_mb(child);
    std::printf(
        "summary of flood %d: baseline %.1f MB, peak %.1f MB, %.0f s after the flood %.1f MB (limit %.1f); "
        "most half-open %llu; flood ended at %.1f s\n",
        round, baseline, peak, o.after, end_rss, 1.5 * baseline + 20, max_half_open, flood_end);
  }
  reading = false;
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  client_ep->close(0, "done");
  guard.reset();
  io.stop();
  io_thread.join();
  reader.join();
  std::fclose(from_server);
  return 0;
}

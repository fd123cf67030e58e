// Bulk transfer through the QUIC engine: one bidirectional stream on
// loopback, 64 KiB writes, the client sending and the server reading, both
// endpoints each on an io_context of its own run by one thread, as two
// runtimes place them on their workers. Reports
// bytes/s and CPU seconds (all threads of the process) per GiB, with UDP
// GSO/GRO and without; and the 64-byte round trip on one stream.
//
//   hq_engine_bench --benchmark_counters_tabular=true
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quic/endpoint.h"
#include "support/engine_endpoints.h"

namespace hq::quic {
namespace {

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class T>
T wait(const asio::any_io_executor& ex, asio::awaitable<T> coro) {
  return asio::co_spawn(ex, std::move(coro), asio::use_future).get();
}

class EnginePair {
 public:
  explicit EnginePair(bool offload) {
    server_ep_ = hq::testing::make_engine_endpoint(server_loop_.io, *hq::testing::identity_of_fill(1), true);
    client_ep_ = hq::testing::make_engine_endpoint(client_loop_.io, *hq::testing::identity_of_fill(2), false);
    if (!offload) {
      wait(server_ep_->executor(), [this]() -> asio::awaitable<int> {
        server_ep_->disable_offload();
        co_return 0;
      }());
      wait(client_ep_->executor(), [this]() -> asio::awaitable<int> {
        client_ep_->disable_offload();
        co_return 0;
      }());
    }
    auto accepted = asio::co_spawn(
        server_ep_->executor(),
        [this]() -> asio::awaitable<std::shared_ptr<Connection>> {
          auto c = co_await server_ep_->accept();
          if (!c || co_await c->handshake()) co_return nullptr;
          co_return c;
        },
        asio::use_future);
    std::error_code ec;
    const auto to = server_ep_->local_address(ec);
    client_ = wait(client_ep_->executor(), [this, to]() -> asio::awaitable<std::shared_ptr<Connection>> {
      auto o = client_ep_->connect(to, "halvora.local");
      if (!o.connection || co_await o.connection->handshake()) co_return nullptr;
      co_return o.connection;
    }());
    server_ = accepted.get();
    if (!client_ || !server_) throw std::runtime_error("handshake failed");
  }

  ~EnginePair() {
    server_ep_->close(0, "done");
    client_ep_->close(0, "done");
    // The closing periods are short on loopback; then the loops end.
    server_loop_.finish();
    client_loop_.finish();
  }

  // 64-byte ping-pong on one bidirectional stream; returns each round trip.
  std::vector<double> ping_pong(int rounds) {
    auto echo = asio::co_spawn(
        server_ep_->executor(),
        [this]() -> asio::awaitable<void> {
          auto bi = co_await server_->accept_bi();
          if (!bi.ok()) co_return;
          for (;;) {
            auto r = co_await bi.value().recv.read(64);
            if (r.kind != ReadResult::Kind::Data) co_return;
            if ((co_await bi.value().send.write_all(r.data)).error) co_return;
          }
        },
        asio::use_future);
    auto times = wait(client_ep_->executor(), [this, rounds]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      auto bi = co_await client_->open_bi();
      if (!bi.ok()) co_return out;
      const std::vector<std::uint8_t> ping(64, 1);
      for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if ((co_await bi.value().send.write_all(ping)).error) co_return out;
        std::size_t got = 0;
        while (got < ping.size()) {
          auto r = co_await bi.value().recv.read(64 - got);
          if (r.kind != ReadResult::Kind::Data) co_return out;
          got += r.data.size();
        }
        out.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      bi.value().send.finish();
      co_return out;
    }());
    echo.wait();
    return times;
  }

  // Sends `total` bytes on one stream and reads them on the other side.
  void transfer(std::size_t total) {
    auto reader = asio::co_spawn(
        server_ep_->executor(),
        [this]() -> asio::awaitable<std::size_t> {
          auto bi = co_await server_->accept_bi();
          if (!bi.ok()) co_return 0;
          std::size_t got = 0;
          for (;;) {
            auto r = co_await bi.value().recv.read(65536);
            if (r.kind != ReadResult::Kind::Data) co_return got;
            got += r.data.size();
          }
        },
        asio::use_future);
    const bool sent = wait(client_ep_->executor(), [this, total]() -> asio::awaitable<bool> {
      auto bi = co_await client_->open_bi();
      if (!bi.ok()) co_return false;
      auto chunk = std::make_shared<const std::vector<std::uint8_t>>(65536, 0x5a);
      for (std::size_t sent = 0; sent < total; sent += chunk->size()) {
        std::size_t off = 0;
        while (off < chunk->size()) {
          auto r = co_await bi.value().send.write(chunk, off);
          if (r.error) co_return false;
          off += r.written;
        }
      }
      bi.value().send.finish();
      co_return true;
    }());
    if (!sent || reader.get() < total) throw std::runtime_error("transfer failed");
  }

 private:
  struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
    void finish() {
      guard.reset();
      thread.join();
    }
  };

  Loop server_loop_, client_loop_;
  std::shared_ptr<Endpoint> server_ep_, client_ep_;
  std::shared_ptr<Connection> server_, client_;
};

void BM_EngineBulk(benchmark::State& state) {
  const bool offload = state.range(0) != 0;
  constexpr std::size_t kPerIteration = 256u << 20;
  EnginePair pair(offload);
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    pair.transfer(kPerIteration);
    cpu += process_cpu_seconds() - before;
  }
  const double bytes = static_cast<double>(kPerIteration) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1u << 30));
  state.SetLabel(offload ? "GSO+GRO" : "no offload");
}
void BM_EngineRoundTrip(benchmark::State& state) {
  EnginePair pair(true);
  std::vector<double> all;
  for (auto _ : state) {
    auto times = pair.ping_pong(1000);
    if (times.size() != 1000) state.SkipWithError("ping-pong failed");
    all.insert(all.end(), times.begin(), times.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
}
BENCHMARK(BM_EngineRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_EngineBulk)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace hq::quic

BENCHMARK_MAIN();

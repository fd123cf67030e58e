// Full handshakes per second through the C interface: two runtimes on
// loopback, one accepting endpoint and one client endpoint; each iteration
// opens a connection, waits for CONNECTION_CONNECTED at the client and
// CONNECTION_ACCEPTED at the server, closes it and waits for both
// CONNECTION_CLOSED events. With `in_flight` > 1 that many connections are
// set up and torn down at once.
//
//   hq_handshake_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora_quic.h"

namespace {

struct Host {
  Host() {
    if (halvora_quic_runtime_open(&runtime) != HALVORA_QUIC_OK) throw std::runtime_error("runtime");
  }
  ~Host() { halvora_quic_runtime_close(runtime); }

  std::uint64_t endpoint(std::uint8_t fill, bool accept, std::uint16_t* port) const {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    std::uint64_t handle = 0;
    if (halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), accept, 1, nullptr, 0, &handle, port,
                                   nullptr) != HALVORA_QUIC_OK)
      throw std::runtime_error("endpoint");
    return handle;
  }

  // Takes events until `count` of `kind` have arrived.
  void await_events(std::uint32_t kind, int count) const {
    halvora_quic_event event{};
    std::array<std::uint8_t, 4096> payload{};
    while (count > 0) {
      const int result = halvora_quic_next_event(runtime, 10000, &event, payload.data(),
                                                 static_cast<std::int32_t>(payload.size()), nullptr);
      if (result != HALVORA_QUIC_EVENT_READY) throw std::runtime_error("no event within 10 s");
      if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED && kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED)
        throw std::runtime_error("connection failed");
      if (event.kind == kind) --count;
    }
  }

  halvora_quic_runtime* runtime = nullptr;
};

void BM_FullHandshake(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  Host server;
  Host client;
  std::uint16_t port = 0;
  server.endpoint(1, true, &port);
  const std::uint64_t from = client.endpoint(2, false, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::uint64_t> connections(static_cast<std::size_t>(in_flight));
  for (auto _ : state) {
    for (auto& connection : connections)
      if (halvora_quic_connection_open(client.runtime, from, address.c_str(), nullptr, nullptr,
                                       &connection) != HALVORA_QUIC_OK)
        throw std::runtime_error("connection_open");
    client.await_events(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, in_flight);
    server.await_events(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, in_flight);
    for (const auto connection : connections)
      halvora_quic_connection_close(client.runtime, connection, 0, "done");
    client.await_events(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, in_flight);
    server.await_events(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, in_flight);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * in_flight, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullHandshake)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

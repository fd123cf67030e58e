// The event queue between a producing task thread and a polling host
// thread: push_event on one side, halvora_quic_next_event on the other.
//   Stream: the producer pushes without pause, the host drains (events/s).
//   PingPong: one event in flight at a time (the hand-off latency).
//
//   hq_event_queue_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ffi/call_gate.h"
#include "ffi/event_producers.h"
#include "ffi/runtime_shared.h"
#include "halvora_quic.h"

namespace hq::ffi {
namespace {

constexpr std::size_t kPayload = 64;

class OpenRuntime {
 public:
  OpenRuntime() {
    if (halvora_quic_runtime_open(&runtime_) != HALVORA_QUIC_OK) throw std::runtime_error("runtime_open");
  }
  ~OpenRuntime() { halvora_quic_runtime_close(runtime_); }
  halvora_quic_runtime* get() const { return runtime_; }

 private:
  halvora_quic_runtime* runtime_ = nullptr;
};

halvora_quic_event data_event() {
  halvora_quic_event e = make_event(HALVORA_QUIC_EVENT_STREAM_DATA);
  e.connection = 2;
  e.stream = 3;
  e.data_len = kPayload;
  return e;
}

void BM_EventQueueStream(benchmark::State& state) {
  OpenRuntime runtime;
  std::vector<std::uint8_t> buffer(kPayload);
  halvora_quic_event out{};
  std::uint32_t len = 0;
  std::int64_t taken = 0;
  {
    auto call = enter_runtime(runtime.get());
    RuntimeShared& shared = call->shared();
    for (auto _ : state) {
      constexpr int kBatch = 10000;
      std::thread producer([&] {
        for (int i = 0; i < kBatch; ++i) push_event(shared, data_event(), Payload(kPayload, 0x5a));
      });
      for (int i = 0; i < kBatch; ++i) {
        if (halvora_quic_next_event(runtime.get(), -1, &out, buffer.data(), kPayload, &len) !=
            HALVORA_QUIC_EVENT_READY)
          state.SkipWithError("next_event failed");
        ++taken;
      }
      producer.join();
    }
  }
  state.SetItemsProcessed(taken);
}
BENCHMARK(BM_EventQueueStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EventQueuePingPong(benchmark::State& state) {
  OpenRuntime runtime;
  std::vector<std::uint8_t> buffer(kPayload);
  halvora_quic_event out{};
  std::uint32_t len = 0;
  {
    auto call = enter_runtime(runtime.get());
    RuntimeShared& shared = call->shared();
    std::atomic<std::int64_t> consumed{0};
    std::atomic<bool> stop{false};
    std::int64_t pushed = 0;
    // The host thread takes each event and acknowledges it; the producer
    // (this benchmark thread) pushes the next one only then.
    std::thread host([&] {
      while (!stop.load(std::memory_order_acquire)) {
        if (halvora_quic_next_event(runtime.get(), 20, &out, buffer.data(), kPayload, &len) ==
            HALVORA_QUIC_EVENT_READY)
          consumed.fetch_add(1, std::memory_order_release);
      }
    });
    for (auto _ : state) {
      push_event(shared, data_event(), Payload(kPayload, 0x5a));
      ++pushed;
      while (consumed.load(std::memory_order_acquire) < pushed) {
      }
    }
    stop.store(true, std::memory_order_release);
    host.join();
  }
}
BENCHMARK(BM_EventQueuePingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hq::ffi

BENCHMARK_MAIN();

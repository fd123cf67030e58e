// The event queue between a producing task thread and a polling host
// thread: push_event on one side, halvora_quic_next_event on the other.
//   Stream: the producer pushes without pause, the host drains (events/s).
//   PingPong: one event in flight at a time (the hand-off latency).
//   WakeUp/N: one event at a time, each pushed once the host thread has
//     been asleep in halvora_quic_next_event for N us (the cost of waking
//     it, which a round trip between two hosts pays twice; a CPU that has
//     been idle longer takes longer to wake on a VM).
//   CondvarRoundTrip: no library code, two threads that sleep on a plain
//     condition variable for their turn: the machine's floor for a round
//     trip between two hosts that sleep until their event comes.
//
//   hq_event_queue_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ffi/call_gate.h"
#include "halvora_quic.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"

namespace hq::ffi {

using namespace hq::runtime;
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
  halvora_quic_event e = record_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA);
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

// A host thread that takes events and counts them, for a producer that
// pushes the next event only once the last one was taken.
class CountingHost {
 public:
  explicit CountingHost(halvora_quic_runtime* runtime)
      : thread_([this, runtime] {
          std::vector<std::uint8_t> buffer(kPayload);
          halvora_quic_event out{};
          std::uint32_t len = 0;
          while (!stop_.load(std::memory_order_acquire)) {
            if (halvora_quic_next_event(runtime, 20, &out, buffer.data(), kPayload, &len) ==
                HALVORA_QUIC_EVENT_READY)
              taken_.fetch_add(1, std::memory_order_release);
          }
        }) {}
  ~CountingHost() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }

  void wait_until_taken(std::int64_t count) const {
    while (taken_.load(std::memory_order_acquire) < count) {
    }
  }

 private:
  std::atomic<std::int64_t> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Pushes one event at a time, each once the host took the one before;
// `before_push` runs before each push.
template <typename BeforePush>
void one_event_at_a_time(benchmark::State& state, BeforePush before_push) {
  OpenRuntime runtime;
  auto call = enter_runtime(runtime.get());
  RuntimeShared& shared = call->shared();
  CountingHost host(runtime.get());
  std::int64_t pushed = 0;
  for (auto _ : state) {
    before_push(shared);
    push_event(shared, data_event(), Payload(kPayload, 0x5a));
    host.wait_until_taken(++pushed);
  }
}

void BM_EventQueuePingPong(benchmark::State& state) {
  one_event_at_a_time(state, [](RuntimeShared&) {});
}
BENCHMARK(BM_EventQueuePingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventQueueWakeUp(benchmark::State& state) {
  one_event_at_a_time(state, [&state](RuntimeShared& shared) {
    // Not timed: letting the host sleep on the queue for the given time.
    state.PauseTiming();
    while (shared.events.waiting_host_threads() == 0) {
    }
    const auto asleep_until = std::chrono::steady_clock::now() + std::chrono::microseconds(state.range(0));
    while (std::chrono::steady_clock::now() < asleep_until) {
    }
    state.ResumeTiming();
  });
}
BENCHMARK(BM_EventQueueWakeUp)->Arg(0)->Arg(50)->Arg(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CondvarRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable turn_changed;
  bool answer_due = false;  // true: the answering thread's turn
  bool stop = false;
  std::thread answerer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      turn_changed.wait(lock, [&] { return answer_due || stop; });
      if (stop) return;
      answer_due = false;
      turn_changed.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    for (auto _ : state) {
      answer_due = true;
      turn_changed.notify_all();
      turn_changed.wait(lock, [&] { return !answer_due; });
    }
    stop = true;
    turn_changed.notify_all();
  }
  answerer.join();
}
BENCHMARK(BM_CondvarRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hq::ffi

BENCHMARK_MAIN();

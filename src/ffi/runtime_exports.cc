// halvora_quic_runtime_open and halvora_quic_runtime_close.
#include <memory>
#include <unordered_map>
#include <utility>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "halvora_quic.h"
#include "runtime/endpoint_entry.h"
#include "runtime/event_producers.h"
#include "runtime/runtime_shared.h"

using namespace hq::ffi;
using namespace hq::runtime;

namespace {

// Starting the executor is the only step that can fail for a reason other
// than memory; it is reported as -1000 without a text (there is no runtime
// to hold one).
std::unique_ptr<halvora_quic_runtime> open_runtime() {
  std::unique_ptr<Executor> executor;
  try {
    executor = std::make_unique<Executor>();
  } catch (const std::system_error&) {
    return nullptr;
  }
  auto shared = std::make_shared<RuntimeShared>(std::move(executor));
  return std::make_unique<halvora_quic_runtime>(std::move(shared));
}

// Steps 2 to 6 of shutdown: refuse new calls, wake host waiters and
// producers, wait until no call is in flight.
void drain_calls(halvora_quic_runtime& runtime) {
  {
    std::lock_guard lock(runtime.gate_lock);
    runtime.gate.closing = true;
  }
  RuntimeShared& shared = *runtime.shared;
  // Before waiting for calls: a next_event waiting without limit is a call
  // in flight.
  shared.events.close();
  shared.shutdown.set();
  // Producers blocked on a full queue re-check and give up.
  wake_bounded_producers(shared);
  std::unique_lock lock(runtime.gate_lock);
  runtime.gate_idle.wait(lock, [&] { return runtime.gate.active_calls == 0; });
}

// Step 7: every endpoint is torn down; the events it queues are discarded
// because the queue is closed.
void teardown_endpoints(RuntimeShared& shared) {
  std::unordered_map<std::uint64_t, std::shared_ptr<EndpointEntry>> removed;
  {
    auto endpoints = shared.endpoints.lock();
    if (endpoints.faulted()) return;
    removed.swap(*endpoints);
  }
  for (auto& [handle, endpoint] : removed) teardown_endpoint(shared, *endpoint);
}

// Step 8: the executor is taken out and stopped within the time limit. A
// faulted slot is skipped; RuntimeShared's destructor stops it instead.
void stop_executor(RuntimeShared& shared) {
  std::unique_ptr<Executor> executor;
  {
    auto slot = shared.executor.lock();
    if (slot.faulted()) return;
    executor = std::move(*slot);
  }
  if (executor) executor->shutdown(kExecutorShutdownLimit);
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_runtime_open(halvora_quic_runtime** runtime_out) {
  return contain([&]() -> std::int32_t {
    if (runtime_out == nullptr) return HALVORA_QUIC_ERR_INVALID;
    *runtime_out = nullptr;
    auto runtime = open_runtime();
    if (!runtime) return HALVORA_QUIC_ERR_INTERNAL;
    *runtime_out = runtime.release();
    return HALVORA_QUIC_OK;
  });
}

extern "C" HALVORA_QUIC_API void halvora_quic_runtime_close(halvora_quic_runtime* runtime) {
  contain_void([&] {
    if (runtime == nullptr) return;
    drain_calls(*runtime);
    // No call is in flight any more, so the handle can go on every path out.
    std::unique_ptr<halvora_quic_runtime> owned(runtime);
    // A fault in step 7 must not skip step 8: running workers would keep
    // the runtime's state, and with it themselves, alive for good.
    contain_void([&] { teardown_endpoints(*owned->shared); });
    stop_executor(*owned->shared);
    // A call refused since the closing flag was set may still be inside the
    // gate's lock; taking it once more lets that call leave before the
    // handle is freed.
    { const std::lock_guard last(owned->gate_lock); }
    // Step 9: the handle's reference goes with the handle.
  });
}

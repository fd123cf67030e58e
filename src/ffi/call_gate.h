// The call frame of exported functions: the object behind the host's
// halvora_quic_runtime pointer and the gate that admits calls until
// shutdown begins and counts those in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "halvora_quic.h"
#include "runtime/runtime_shared.h"

namespace hq::ffi {

struct CallGate {
  std::uint64_t active_calls = 0;
  bool closing = false;
};

struct RuntimeHandle {
  explicit RuntimeHandle(std::shared_ptr<runtime::RuntimeShared> runtime_shared)
      : shared(std::move(runtime_shared)) {}

  std::shared_ptr<runtime::RuntimeShared> shared;
  // Held only for the few instructions of admission, departure and closing;
  // never while a body runs.
  std::mutex gate_lock;
  CallGate gate;
  // Signalled when active_calls reaches 0 while closing is set.
  std::condition_variable gate_idle;
};

// One admitted call. Releasing it leaves the gate, then drops its reference
// to RuntimeShared.
class CallGuard {
 public:
  CallGuard(RuntimeHandle& handle, std::shared_ptr<runtime::RuntimeShared> shared) noexcept
      : handle_(&handle), shared_(std::move(shared)) {}
  ~CallGuard();
  CallGuard(CallGuard&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), shared_(std::move(other.shared_)) {}
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  CallGuard& operator=(CallGuard&&) = delete;

  runtime::RuntimeShared& shared() const noexcept { return *shared_; }
  const std::shared_ptr<runtime::RuntimeShared>& shared_ptr() const noexcept { return shared_; }

 private:
  RuntimeHandle* handle_;
  std::shared_ptr<runtime::RuntimeShared> shared_;
};

// Admits a call, or refuses it (nothing) for a NULL runtime or one that is
// closing.
std::optional<CallGuard> enter_runtime(halvora_quic_runtime* runtime);

// Ends an admitted call; the CallGuard destructor calls it.
void leave_runtime(RuntimeHandle& handle) noexcept;

}  // namespace hq::ffi

// The host's opaque runtime is the RuntimeHandle.
struct halvora_quic_runtime final : hq::ffi::RuntimeHandle {
  using hq::ffi::RuntimeHandle::RuntimeHandle;
};

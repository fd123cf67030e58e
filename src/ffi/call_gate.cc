#include "ffi/call_gate.h"

namespace hq::ffi {

CallGuard::~CallGuard() {
  if (handle_ != nullptr) leave_runtime(*handle_);
}

std::optional<CallGuard> enter_runtime(halvora_quic_runtime* runtime) {
  if (runtime == nullptr) return std::nullopt;
  std::lock_guard lock(runtime->gate_lock);
  if (runtime->gate.closing) return std::nullopt;
  ++runtime->gate.active_calls;
  return std::optional<CallGuard>(std::in_place, *runtime, runtime->shared);
}

void leave_runtime(RuntimeHandle& handle) noexcept {
  std::lock_guard lock(handle.gate_lock);
  if (handle.gate.active_calls > 0) --handle.gate.active_calls;
  // Notified with the lock held: once close sees 0 it frees the handle, so
  // nothing of it may be touched after the unlock.
  if (handle.gate.active_calls == 0 && handle.gate.closing) handle.gate_idle.notify_all();
}

}  // namespace hq::ffi

// halvora_quic_next_event and halvora_quic_last_error.
#include <algorithm>
#include <cstring>
#include <string>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "halvora_quic.h"
#include "runtime/event_producers.h"
#include "runtime/event_queue.h"
#include "runtime/last_error.h"

using namespace hq::ffi;
using namespace hq::runtime;

extern "C" HALVORA_QUIC_API int32_t halvora_quic_next_event(halvora_quic_runtime* runtime, int32_t timeout_ms,
                                                            halvora_quic_event* event_out,
                                                            uint8_t* payload_buf, int32_t payload_cap,
                                                            uint32_t* payload_len_out) {
  return contain([&]() -> std::int32_t {
    auto guard = enter_runtime(runtime);
    if (!guard) return HALVORA_QUIC_ERR_INVALID;
    if (event_out == nullptr || payload_cap < 0) return HALVORA_QUIC_ERR_INVALID;
    if (payload_cap != 0 && payload_buf == nullptr) return HALVORA_QUIC_ERR_INVALID;
    if (payload_len_out != nullptr) *payload_len_out = 0;

    RuntimeShared& shared = guard->shared();
    const auto taken = shared.events.take(timeout_ms, event_out, payload_buf, payload_cap, payload_len_out);
    if (taken.removed_bounded) wake_bounded_producers(shared);
    return taken.result;
  });
}

extern "C" HALVORA_QUIC_API int32_t halvora_quic_last_error(halvora_quic_runtime* runtime, char* buf,
                                                            int32_t buf_cap) {
  return contain([&]() -> std::int32_t {
    auto guard = enter_runtime(runtime);
    if (!guard) return HALVORA_QUIC_ERR_INVALID;
    if (buf == nullptr || buf_cap <= 0) return HALVORA_QUIC_ERR_INVALID;

    const std::string text = read_last_error(guard->shared());
    const std::size_t copied = std::min(text.size(), static_cast<std::size_t>(buf_cap) - 1);
    std::memcpy(buf, text.data(), copied);
    buf[copied] = '\0';
    return static_cast<std::int32_t>(copied);
  });
}

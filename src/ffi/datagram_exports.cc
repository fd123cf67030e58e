// halvora_quic_connection_max_datagram_size and
// halvora_quic_connection_send_datagram.
#include <algorithm>
#include <limits>
#include <span>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "halvora_quic.h"
#include "runtime/connection_entry.h"
#include "runtime/datagrams.h"
#include "runtime/last_error.h"
#include "runtime/runtime_shared.h"

using namespace hq;
using namespace hq::ffi;
using namespace hq::runtime;

namespace {

// The QUIC connection of an established connection, or null for an
// unknown or not yet established one.
std::shared_ptr<quic::Connection> established_quic(RuntimeShared& shared, std::uint64_t handle) {
  auto entry = find_connection(shared, handle);
  return entry ? entry->quic_connection() : nullptr;
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_connection_max_datagram_size(halvora_quic_runtime* runtime,
                                                                              uint64_t connection,
                                                                              int32_t* size_out) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (size_out == nullptr || connection == 0) return HALVORA_QUIC_ERR_INVALID;
    *size_out = 0;
    auto quic = established_quic(call->shared(), connection);
    if (!quic) return HALVORA_QUIC_ERR_INVALID;
    const auto max = quic->max_datagram_size();
    if (!max) {
      set_last_error(call->shared(), "RFC 9221 datagrams unavailable on this connection");
      return HALVORA_QUIC_ERR_DATAGRAMS_UNAVAILABLE;
    }
    constexpr std::size_t kLargest = std::numeric_limits<std::int32_t>::max();
    *size_out = static_cast<std::int32_t>(std::min(*max, kLargest));
    return HALVORA_QUIC_OK;
  });
}

extern "C" HALVORA_QUIC_API int32_t halvora_quic_connection_send_datagram(halvora_quic_runtime* runtime,
                                                                          uint64_t connection,
                                                                          const uint8_t* data, int32_t len) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (connection == 0 || len < 0 || (len != 0 && data == nullptr)) return HALVORA_QUIC_ERR_INVALID;
    auto quic = established_quic(call->shared(), connection);
    if (!quic) return HALVORA_QUIC_ERR_INVALID;
    auto sent = send_datagram(*quic, std::span<const std::uint8_t>(data, static_cast<std::size_t>(len)));
    if (sent) return HALVORA_QUIC_OK;
    set_last_error(call->shared(), sent.error());
    return sent.error().kind() == ErrorKind::DatagramTooLarge ? HALVORA_QUIC_ERR_REJECTED
                                                              : HALVORA_QUIC_ERR_DATAGRAM_SEND;
  });
}

// halvora_quic_connection_open and halvora_quic_connection_close.
#include <span>
#include <string>

#include "base/text.h"
#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "ffi/socket_address.h"
#include "ffi/text_argument.h"
#include "halvora_quic.h"
#include "runtime/connection_entry.h"
#include "runtime/connection_tasks.h"
#include "runtime/endpoint_entry.h"
#include "runtime/last_error.h"
#include "runtime/runtime_shared.h"
#include "runtime/task_spawn.h"

using namespace hq;
using namespace hq::ffi;
using namespace hq::runtime;

namespace {

// Steps 6 to 11: registers the connection on its endpoint unless the
// endpoint is closing. Null when it is gone or closing.
std::shared_ptr<ConnectionEntry> register_outgoing(RuntimeShared& shared, std::uint64_t endpoint) {
  auto endpoint_entry = find_endpoint(shared, endpoint);
  if (!endpoint_entry) return nullptr;
  auto connections = endpoint_entry->connections.lock();
  if (connections.faulted() || connections->closed) return nullptr;
  auto entry = std::make_shared<ConnectionEntry>(endpoint_entry, next_handle(shared));
  connections->ids.insert(entry->handle);
  insert_entry(shared.connections_table, entry->handle, entry);
  return entry;
}

std::int32_t open_connection(const CallGuard& call, std::uint64_t endpoint, const char* remote_addr,
                             const char* server_name, const std::uint8_t* expected_peer_id,
                             std::uint64_t* connection_out) {
  RuntimeShared& shared = call.shared();
  const auto remote_text = trimmed_utf8(remote_addr);
  if (!remote_text) return HALVORA_QUIC_ERR_REJECTED;
  const auto remote = parse_socket_address(*remote_text);
  if (!remote) {
    set_last_error(shared, "invalid remote address '" + std::string(*remote_text) +
                               "': " + std::string(kInvalidSocketAddressSyntax));
    return HALVORA_QUIC_ERR_REJECTED;
  }
  ConnectRequest request{*remote, std::string(kDefaultServerName), std::nullopt};
  if (server_name != nullptr) {
    const auto name = trimmed_utf8(server_name);
    if (!name) return HALVORA_QUIC_ERR_REJECTED;
    if (!name->empty()) request.server_name = std::string(*name);
  }
  if (expected_peer_id != nullptr)
    request.expected_peer =
        PeerId::from_bytes(std::span<const std::uint8_t, PeerId::kSize>(expected_peer_id, PeerId::kSize));

  auto entry = register_outgoing(shared, endpoint);
  if (!entry) return HALVORA_QUIC_ERR_INVALID;
  // When the executor is gone the task is dropped; runtime close, which is
  // the only way that happens, tears the connection down with its endpoint.
  spawn_task(shared, entry->strand(),
             connect_task(call.shared_ptr(), entry, std::move(request), entry->close_signal.subscribe()));
  *connection_out = entry->handle;
  return HALVORA_QUIC_OK;
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_connection_open(halvora_quic_runtime* runtime,
                                                                 uint64_t endpoint, const char* remote_addr,
                                                                 const char* server_name,
                                                                 const uint8_t* expected_peer_id,
                                                                 uint64_t* connection_out) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (connection_out == nullptr || endpoint == 0) return HALVORA_QUIC_ERR_INVALID;
    *connection_out = 0;
    if (remote_addr == nullptr) return HALVORA_QUIC_ERR_INVALID;
    return open_connection(*call, endpoint, remote_addr, server_name, expected_peer_id, connection_out);
  });
}

extern "C" HALVORA_QUIC_API void halvora_quic_connection_close(halvora_quic_runtime* runtime,
                                                               uint64_t connection, uint64_t code,
                                                               const char* reason) {
  contain_void([&] {
    auto call = enter_runtime(runtime);
    if (!call || connection == 0) return;
    std::string text = "closed";
    if (reason != nullptr) {
      const std::string_view given(reason);
      if (is_valid_utf8(given)) text = std::string(given);
    }
    if (auto entry = find_connection(call->shared(), connection))
      teardown_connection(call->shared(), *entry, code, text, true);
  });
}

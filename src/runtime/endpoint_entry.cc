#include "runtime/endpoint_entry.h"

#include <vector>

#include "runtime/connection_entry.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"

namespace hq::runtime {

std::shared_ptr<EndpointEntry> find_endpoint(RuntimeShared& shared, std::uint64_t handle) {
  return find_entry(shared.endpoints, handle);
}

void teardown_endpoint(RuntimeShared& shared, EndpointEntry& entry) {
  // Released after the connections lock.
  std::shared_ptr<EndpointEntry> unregistered;
  std::vector<std::shared_ptr<ConnectionEntry>> torn_down;
  {
    auto connections = entry.connections.lock();
    if (connections->closed) return;
    connections->closed = true;
    unregistered = remove_entry(shared.endpoints, entry.handle);
    entry.close_signal.set();
    const auto ids = std::move(connections->ids);
    connections->ids.clear();
    for (const std::uint64_t id : ids) {
      auto connection = find_connection(shared, id);
      if (!connection) continue;
      teardown_connection(shared, *connection, 0, "endpoint closed", /*remove_from_endpoint=*/false);
      torn_down.push_back(std::move(connection));
    }
    // Also ends the handshakes not yet registered.
    entry.bound.endpoint->close(0, "endpoint closed");
    push_event(shared, endpoint_closed_event(entry.handle), {});
  }
}

}  // namespace hq::runtime

// EndpointEntry: the runtime's record of one open endpoint, shared by the
// endpoints table, its accept loop, every ConnectionEntry of the endpoint and
// the calls using it. teardown_endpoint is the only way an endpoint ends.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "async/close_signal.h"
#include "runtime/guarded.h"
#include "transport/bound_endpoint.h"
#include "transport/trust_policy.h"

namespace hq::runtime {

struct RuntimeShared;

// The endpoint's connections. `closed` turns true once, under the lock, in
// teardown_endpoint; from then on no handle is added to `ids`.
struct EndpointConnections {
  std::unordered_set<std::uint64_t> ids;
  bool closed = false;
};

struct EndpointEntry {
  EndpointEntry(transport::BoundEndpoint bound_endpoint, transport::TrustPolicy policy,
                std::uint64_t endpoint_handle)
      : bound(std::move(bound_endpoint)), trust_policy(std::move(policy)), handle(endpoint_handle) {}
  EndpointEntry(const EndpointEntry&) = delete;
  EndpointEntry& operator=(const EndpointEntry&) = delete;

  // The strand the QUIC endpoint and all its connections run on; every task
  // of the endpoint and of its connections is spawned on it.
  const asio::any_io_executor& strand() const { return bound.endpoint->executor(); }

  transport::BoundEndpoint bound;
  // For an AllowList it shares its set with the TLS configurations, so edits
  // reach the next handshakes.
  transport::TrustPolicy trust_policy;
  // Set once by teardown_endpoint; the accept loop watches it.
  async::CloseSignal close_signal;
  std::uint64_t handle;
  // The first lock of the order: taken before any connection's locks and
  // never while a table lock is held. A faulted record counts as closed for
  // admitting connections.
  Guarded<EndpointConnections> connections;
};

// The open endpoint with this handle, or null (handle 0, unknown, faulted
// table). The table lock is released before returning.
std::shared_ptr<EndpointEntry> find_endpoint(RuntimeShared& shared, std::uint64_t handle);

// Closes the endpoint once: unregisters it, stops its accept loop, tears
// down each of its connections (code 0, "endpoint closed"), closes the QUIC
// endpoint and queues HALVORA_QUIC_EVENT_ENDPOINT_CLOSED after their
// closed events. Later calls do nothing.
void teardown_endpoint(RuntimeShared& shared, EndpointEntry& entry);

}  // namespace hq::runtime

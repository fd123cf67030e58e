#include "runtime/connection_tasks.h"

#include "async/first_of.h"
#include "runtime/connection_entry.h"
#include "runtime/connection_supervisor.h"
#include "runtime/endpoint_entry.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/last_error.h"
#include "runtime/runtime_shared.h"
#include "transport/bound_endpoint.h"
#include "transport/peer_identity.h"
#include "transport/tls_config.h"

namespace hq::runtime {

namespace {

constexpr std::string_view kClosedLocally = "closed locally";

// Closes a connection that never became the host's, unless released: a
// handshake abandoned by cancellation or a failure must not go on alone.
class AbandonGuard {
 public:
  explicit AbandonGuard(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}
  ~AbandonGuard() {
    if (connection_) connection_->close(0, std::string(kClosedLocally));
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  void release() { connection_.reset(); }

 private:
  std::shared_ptr<quic::Connection> connection_;
};

EstablishedConnection established_from(transport::PeerIdentity identity,
                                       std::shared_ptr<quic::Connection> quic) {
  return EstablishedConnection{std::move(identity.spki), std::move(quic), identity.peer_id};
}

// Fills `established` and `peer`; the caller holds the streams lock.
void record_established(ConnectionEntry& entry, const EstablishedConnection& established) {
  {
    std::lock_guard lock(entry.established_mutex);
    entry.established = established;
  }
  std::lock_guard lock(entry.peer_mutex);
  entry.peer = established.peer_id;
}

// The connect sequence: configuration, connect, handshake, peer identity.
asio::awaitable<Result<EstablishedConnection>> establish_outgoing(std::shared_ptr<ConnectionEntry> entry,
                                                                  ConnectRequest request) {
  const transport::BoundEndpoint& bound = entry->endpoint_entry->bound;
  std::shared_ptr<const quic::ClientConfig> config;
  if (request.expected_peer) {
    config = transport::engine_config(transport::client_tls_config_with_policy(
        bound.client_config, transport::TrustPolicy::pinned(*request.expected_peer)));
  }
  auto outcome = bound.endpoint->connect(request.remote, request.server_name, std::move(config));
  if (!outcome.connection) co_return Error::connect(outcome.error);
  entry->note_attempt(outcome.connection);
  AbandonGuard abandon(outcome.connection);
  if (auto failed = co_await outcome.connection->handshake()) co_return Error::connection(failed->text());
  auto identity = transport::peer_identity_of(outcome.connection->peer_certificates());
  if (!identity) co_return std::move(identity).error();
  abandon.release();
  co_return established_from(std::move(identity).value(), outcome.connection);
}

}  // namespace

asio::awaitable<void> connect_task(std::shared_ptr<RuntimeShared> shared,
                                   std::shared_ptr<ConnectionEntry> entry, ConnectRequest request,
                                   async::CloseSubscription closed) {
  auto outcome = co_await async::first_of(async::BranchOrder::Random, closed.changed(),
                                          establish_outgoing(entry, request));
  if (outcome.index() == 0) {
    // Usually the teardown that set the signal already ran; this does
    // nothing then. The handshake was abandoned with the losing branch.
    teardown_connection(*shared, *entry, 0, std::string(kClosedLocally), true);
    co_return;
  }
  auto& result = std::get<1>(outcome);
  if (!result) {
    // Once the connection is torn down, the failed handshake is the close
    // itself, not a failed attempt.
    const std::string text = result.error().text();
    if (!entry->closed.load()) set_last_error(*shared, text);
    teardown_connection(*shared, *entry, 1, text, true);
    co_return;
  }
  EstablishedConnection established = std::move(result).value();
  {
    std::unique_lock streams(entry->streams_mutex);
    if (closed.value() || entry->closed.load()) {
      streams.unlock();
      established.quic->close(0, std::string(kClosedLocally));
      teardown_connection(*shared, *entry, 0, std::string(kClosedLocally), true);
      co_return;
    }
    record_established(*entry, established);
    push_event(*shared,
               connection_connected_event(entry->endpoint, entry->handle, established.peer_id,
                                          established.peer_spki.size()),
               Payload(established.peer_spki));
  }
  co_await connection_supervisor(std::move(shared), std::move(entry), std::move(established));
}

asio::awaitable<void> incoming_connection_task(std::shared_ptr<RuntimeShared> shared,
                                               std::shared_ptr<EndpointEntry> endpoint,
                                               std::shared_ptr<quic::Connection> attempt) {
  AbandonGuard abandon(attempt);
  if (co_await attempt->handshake()) co_return;
  auto identity = transport::peer_identity_of(attempt->peer_certificates());
  if (!identity) co_return;
  abandon.release();
  EstablishedConnection established = established_from(std::move(identity).value(), attempt);

  std::shared_ptr<ConnectionEntry> entry;
  {
    auto connections = endpoint->connections.lock();
    if (connections.faulted() || connections->closed) {
      attempt->close(0, "endpoint closed");
      co_return;
    }
    entry = std::make_shared<ConnectionEntry>(endpoint, next_handle(*shared));
    {
      std::lock_guard streams(entry->streams_mutex);
      record_established(*entry, established);
    }
    connections->ids.insert(entry->handle);
    insert_entry(shared->connections_table, entry->handle, entry);
    push_event(*shared,
               connection_accepted_event(entry->endpoint, entry->handle, established.peer_id,
                                         established.peer_spki.size()),
               Payload(established.peer_spki));
  }
  co_await connection_supervisor(std::move(shared), std::move(entry), std::move(established));
}

}  // namespace hq::runtime

#include "runtime/accept_loop.h"

#include "async/first_of.h"
#include "runtime/connection_tasks.h"
#include "runtime/endpoint_entry.h"
#include "runtime/runtime_shared.h"
#include "runtime/task_spawn.h"

namespace hq::runtime {

namespace {

// Whether the endpoint still takes connections. A faulted record counts as
// closed.
bool admitting(EndpointEntry& entry) {
  auto connections = entry.connections.lock();
  return !connections.faulted() && !connections->closed;
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<RuntimeShared> shared, std::shared_ptr<EndpointEntry> entry,
                                  async::CloseSubscription closed) {
  const std::shared_ptr<quic::Endpoint> endpoint = entry->bound.endpoint;
  for (;;) {
    if (closed.value() || closed.sender_gone()) co_return;
    auto next = co_await async::first_of(async::BranchOrder::Random, closed.changed(), endpoint->accept());
    // The close signal only ever changes to set, or loses its sender.
    if (next.index() == 0) co_return;
    std::shared_ptr<quic::Connection> attempt = std::get<1>(std::move(next));
    // The QUIC endpoint stopped accepting: it was closed.
    if (!attempt) co_return;
    if (!admitting(*entry)) {
      attempt->refuse();
      co_return;
    }
    if (!spawn_task(*shared, entry->strand(), incoming_connection_task(shared, entry, attempt)))
      attempt->refuse();
  }
}

}  // namespace hq::runtime

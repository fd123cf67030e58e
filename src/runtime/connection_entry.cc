#include "runtime/connection_entry.h"

#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_teardown.h"

namespace hq::runtime {

std::shared_ptr<quic::Connection> ConnectionEntry::quic_connection() {
  std::lock_guard lock(established_mutex);
  return established ? established->quic : nullptr;
}

std::shared_ptr<quic::Connection> ConnectionEntry::stats_source() {
  std::lock_guard lock(established_mutex);
  return established ? established->quic : attempt.lock();
}

void ConnectionEntry::note_attempt(const std::shared_ptr<quic::Connection>& connection) {
  std::lock_guard lock(established_mutex);
  attempt = connection;
}

PeerId ConnectionEntry::peer_id() {
  std::lock_guard lock(peer_mutex);
  return peer.value_or(PeerId{});
}

std::shared_ptr<ConnectionEntry> find_connection(RuntimeShared& shared, std::uint64_t handle) {
  return find_entry(shared.connections_table, handle);
}

void teardown_connection(RuntimeShared& shared, ConnectionEntry& entry, std::uint64_t code,
                         const std::string& reason, bool remove_from_endpoint) {
  code = std::min(code, kMaxCloseCode);
  // Released after the streams lock: dropping the table's reference must not
  // free anything while locks are held.
  std::shared_ptr<ConnectionEntry> unregistered;
  {
    std::lock_guard streams(entry.streams_mutex);
    if (entry.closed.load()) return;
    entry.closed.store(true);
    // First: from here on the connection sends nothing but its close, so the
    // streams' resets and stops below cannot reach the peer ahead of it and
    // end its streams there before it learns of the close.
    if (auto quic = entry.quic_connection()) quic->close(code, reason);
    teardown_connection_streams(shared, entry, code, reason);
    entry.close_signal.set();

    push_event(shared,
               connection_closed_event(entry.endpoint, entry.handle, code, entry.peer_id(), reason.size()),
               Payload(reason.begin(), reason.end()));
    // Only after the closed event: an endpoint's teardown skips the
    // connections it no longer finds, and its own closed event must not
    // overtake theirs.
    unregistered = remove_entry(shared.connections_table, entry.handle);
  }
  if (remove_from_endpoint) {
    auto connections = entry.endpoint_entry->connections.lock();
    connections->ids.erase(entry.handle);
  }
}

}  // namespace hq::runtime

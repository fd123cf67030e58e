#include "runtime/stream_teardown.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/connection_entry.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_entry.h"

namespace hq::runtime {

namespace {

void queue_stream_closed(RuntimeShared& shared, const StreamEntry& stream, std::uint64_t code) {
  push_event(shared, stream_closed_event(stream.endpoint, stream.connection, stream.handle, code), {});
}

}  // namespace

void teardown_stream(RuntimeShared& shared, StreamEntry& entry, std::uint64_t code) {
  ConnectionEntry& connection = *entry.connection_entry;
  // Declared before the lock so the references the map and the table held
  // are released after it.
  std::shared_ptr<StreamEntry> from_map;
  std::shared_ptr<StreamEntry> from_table;
  std::lock_guard streams(connection.streams_mutex);
  if (entry.closed.exchange(true)) return;
  if (auto it = connection.streams.find(entry.handle); it != connection.streams.end()) {
    from_map = std::move(it->second);
    connection.streams.erase(it);
  }
  from_table = remove_entry(shared.streams_table, entry.handle);
  entry.reset_signal.set();
  drop_outgoing_sender(entry);
  // Otherwise the connection's teardown has reported every stream it had.
  if (!connection.closed.load()) queue_stream_closed(shared, entry, code);
}

void teardown_failed_stream(RuntimeShared& shared, StreamEntry& entry) {
  const auto quic = entry.connection_entry->quic_connection();
  if (quic && quic->ended()) return;
  teardown_stream(shared, entry, 1);
}

void teardown_connection_streams(RuntimeShared& shared, ConnectionEntry& entry, std::uint64_t code,
                                 const std::string&) {
  code = clamp_application_code(code);
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  streams.swap(entry.streams);
  for (auto& [handle, stream] : streams) {
    remove_entry(shared.streams_table, handle);
    if (stream->closed.exchange(true)) continue;
    stream->reset_code.store(code);
    stream->reset_signal.set();
    drop_outgoing_sender(*stream);
    queue_stream_closed(shared, *stream, code);
  }
}

}  // namespace hq::runtime

// How streams end: teardown_stream for one stream, and the stream part of
// a connection's teardown. Both unregister a stream at most once and queue
// its one HALVORA_QUIC_EVENT_STREAM_CLOSED.
#pragma once

#include <cstdint>
#include <string>

namespace hq::runtime {

struct RuntimeShared;
struct ConnectionEntry;
struct StreamEntry;

// Under the connection's streams lock: the first teardown of the stream
// swaps its closed mark, takes it out of the connection's map and
// streams_table, sets its reset_signal, drops its outgoing sender and, unless
// the connection is already marked closed, queues the closed event with
// `code`. Later calls do nothing. Never writes reset_code. Any thread.
void teardown_stream(RuntimeShared& shared, StreamEntry& entry, std::uint64_t code);

// A stream that failed: teardown_stream with code 1 while its connection
// lives on. One that failed because its connection ended is left to the
// connection's teardown, which reports it with the connection's code.
// On the connection's strand.
void teardown_failed_stream(RuntimeShared& shared, StreamEntry& entry);

// Called by teardown_connection with entry.streams_mutex held and
// entry.closed already set, before the connection is unregistered and its
// closed event queued: takes every stream out of entry.streams and tears
// each one not yet torn down with the connection's (clamped) code, which
// also becomes its reset_code, queueing its HALVORA_QUIC_EVENT_STREAM_CLOSED.
// Must not take the streams lock again.
void teardown_connection_streams(RuntimeShared& shared, ConnectionEntry& entry, std::uint64_t code,
                                 const std::string& reason);

}  // namespace hq::runtime

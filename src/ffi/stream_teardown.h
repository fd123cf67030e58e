// The stream part of a connection's teardown.
#pragma once

#include <cstdint>
#include <string>

namespace hq::ffi {

struct RuntimeShared;
struct ConnectionEntry;

// Called by teardown_connection with entry.streams_mutex held and
// entry.closed already set, before the connection is unregistered and its
// closed event queued: takes every stream out of entry.streams and tears
// each down with the connection's (clamped) code, queueing its
// HALVORA_QUIC_EVENT_STREAM_CLOSED. Must not take the streams lock again.
void teardown_connection_streams(RuntimeShared& shared, ConnectionEntry& entry, std::uint64_t code,
                                 const std::string& reason);

}  // namespace hq::ffi

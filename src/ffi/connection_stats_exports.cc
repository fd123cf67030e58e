// halvora_quic_connection_stats.
#include <algorithm>
#include <cstring>
#include <string>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "halvora_quic.h"
#include "runtime/connection_entry.h"
#include "runtime/runtime_shared.h"

using namespace hq;
using namespace hq::ffi;
using namespace hq::runtime;

namespace {

using Record = struct halvora_quic_connection_stats;

static_assert(sizeof(Record) == HALVORA_QUIC_CONNECTION_STATS_SIZE_V1);

// "a.b.c.d:port" or "[v6]:port", cut to fit and NUL-terminated.
void write_address(char (&out)[HALVORA_QUIC_ADDRESS_TEXT_CAPACITY], const quic::UdpAddress& address) {
  const auto ip = address.address();
  std::string text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  text += ":" + std::to_string(address.port());
  const std::size_t n = std::min(text.size(), sizeof out - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

Record to_record(const quic::ConnectionStats& s) {
  Record r{};
  r.smoothed_rtt_us = s.smoothed_rtt_us;
  r.min_rtt_us = s.min_rtt_us;
  r.latest_rtt_us = s.latest_rtt_us;
  r.rtt_variation_us = s.rtt_variation_us;
  r.congestion_window = s.congestion_window;
  r.bytes_in_flight = s.bytes_in_flight;
  r.path_max_udp_payload = s.path_max_udp_payload;
  r.max_datagram_size = s.max_datagram_size;
  r.bytes_sent = s.bytes_sent;
  r.packets_sent = s.packets_sent;
  r.bytes_received = s.bytes_received;
  r.packets_received = s.packets_received;
  r.packets_lost = s.packets_lost;
  r.pto_count = s.pto_count;
  r.local_streams = s.local_streams;
  r.peer_streams = s.peer_streams;
  r.age_ms = s.age_ms;
  write_address(r.local_address, s.local);
  write_address(r.remote_address, s.remote);
  return r;
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_connection_stats(halvora_quic_runtime* runtime,
                                                                  uint64_t connection, Record* out) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (out == nullptr || connection == 0) return HALVORA_QUIC_ERR_INVALID;
    const std::uint32_t host_size = out->size;
    if (host_size < HALVORA_QUIC_CONNECTION_STATS_SIZE_V1) return HALVORA_QUIC_ERR_INVALID;
    auto entry = find_connection(call->shared(), connection);
    if (!entry) return HALVORA_QUIC_ERR_INVALID;
    auto quic = entry->stats_source();
    // An outgoing connection whose attempt has not started yet has nothing
    // to show but its existence.
    Record record = quic ? to_record(quic->stats()) : Record{};
    // Only as much as both versions of the record know; nothing beyond.
    const std::uint32_t filled = std::min<std::uint32_t>(host_size, sizeof record);
    record.size = filled;
    std::memcpy(out, &record, filled);
    return HALVORA_QUIC_OK;
  });
}

#include "event_kinds.h"

#include "peer_id_text.h"

namespace hq_tool {

namespace {

struct EventKind {
  std::uint32_t code;  // HALVORA_QUIC_EVENT_*
  const char* name;
  // What follows the name when an event of this kind is printed.
  std::string (*details)(const EventView& event);
};

std::string short_id(const std::uint8_t* peer_id) { return to_hex(peer_id, 32).substr(0, 16) + "..."; }

std::string identified_details(const EventView& event) {
  const halvora_quic_event& r = event.record;
  return " connection " + std::to_string(r.connection) + ", peer " + short_id(r.peer_id) + " (" +
         std::to_string(r.data_len) + "-byte public key)";
}

std::string connection_closed_details(const EventView& event) {
  const halvora_quic_event& r = event.record;
  return " connection " + std::to_string(r.connection) + ", code " + std::to_string(r.code) + ", reason \"" +
         event.payload_text() + "\"";
}

std::string datagram_details(const EventView& event) { return " \"" + event.payload_text() + "\""; }

std::string stream_opened_details(const EventView& event) {
  const halvora_quic_event& r = event.record;
  return " stream " + std::to_string(r.stream) +
         ((r.flags & HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL) ? " (one way)" : " (both ways)");
}

std::string stream_data_details(const EventView& event) {
  const halvora_quic_event& r = event.record;
  if (r.flags & HALVORA_QUIC_EVENT_FLAG_FIN)
    return " end of stream " + std::to_string(r.stream) + " (the peer finished its side)";
  return " stream " + std::to_string(r.stream) + ", " + std::to_string(r.data_len) + " bytes";
}

std::string stream_closed_details(const EventView& event) {
  const halvora_quic_event& r = event.record;
  return " stream " + std::to_string(r.stream) + ", code " + std::to_string(r.code);
}

std::string endpoint_closed_details(const EventView& event) {
  return " endpoint " + std::to_string(event.record.endpoint);
}

constexpr EventKind kEventKinds[] = {
    {HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, "connection accepted", identified_details},
    {HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, "connection connected", identified_details},
    {HALVORA_QUIC_EVENT_CONNECTION_CLOSED, "connection closed", connection_closed_details},
    {HALVORA_QUIC_EVENT_DATAGRAM, "datagram", datagram_details},
    {HALVORA_QUIC_EVENT_STREAM_OPENED, "stream opened", stream_opened_details},
    {HALVORA_QUIC_EVENT_STREAM_DATA, "stream data", stream_data_details},
    {HALVORA_QUIC_EVENT_STREAM_CLOSED, "stream closed", stream_closed_details},
    {HALVORA_QUIC_EVENT_ENDPOINT_CLOSED, "endpoint closed", endpoint_closed_details},
};

// The kind's row, or nullptr for a kind the tool does not know.
const EventKind* find_event_kind(std::uint32_t code) {
  for (const EventKind& kind : kEventKinds) {
    if (kind.code == code) return &kind;
  }
  return nullptr;
}

}  // namespace

const char* event_kind_name(std::uint32_t code) {
  const EventKind* kind = find_event_kind(code);
  return kind != nullptr ? kind->name : "unknown event";
}

std::string describe_event(const EventView& event) {
  const EventKind* kind = find_event_kind(event.record.kind);
  std::string text = std::string(event_kind_name(event.record.kind)) + ":";
  if (kind != nullptr) text += kind->details(event);
  return text;
}

}  // namespace hq_tool

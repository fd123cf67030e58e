// The event records the runtime queues, one constructor per kind. Each takes
// exactly the fields halvora_quic.h names for its kind and leaves every
// other field 0, so a new kind is one constructor here and its producer.
// data_len is the length of the payload queued with the record. Inline:
// stream data and datagrams build one per event on the hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "halvora_quic.h"
#include "identity/peer_id.h"

namespace hq::runtime {

// A record of `kind` with every other field 0, reserved and peer_id
// included; what the constructors below start from.
inline halvora_quic_event record_of_kind(std::uint32_t kind) noexcept {
  halvora_quic_event event{};
  event.kind = kind;
  return event;
}

namespace event_records_detail {

inline void set_peer(halvora_quic_event& event, const PeerId& peer) noexcept {
  static_assert(sizeof event.peer_id == PeerId::kSize);
  std::memcpy(event.peer_id, peer.bytes.data(), PeerId::kSize);
}

// The three connection kinds share their fields but for the close code.
inline halvora_quic_event connection_event(std::uint32_t kind, std::uint64_t endpoint,
                                           std::uint64_t connection, const PeerId& peer,
                                           std::size_t data_len) noexcept {
  halvora_quic_event event = record_of_kind(kind);
  event.endpoint = endpoint;
  event.connection = connection;
  event.data_len = static_cast<std::uint32_t>(data_len);
  set_peer(event, peer);
  return event;
}

}  // namespace event_records_detail

// An incoming connection was identified; the payload is the peer's SPKI.
inline halvora_quic_event connection_accepted_event(std::uint64_t endpoint, std::uint64_t connection,
                                                    const PeerId& peer, std::size_t data_len) noexcept {
  return event_records_detail::connection_event(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, endpoint, connection,
                                                peer, data_len);
}

// An outgoing connection was identified; the payload is the peer's SPKI.
inline halvora_quic_event connection_connected_event(std::uint64_t endpoint, std::uint64_t connection,
                                                     const PeerId& peer, std::size_t data_len) noexcept {
  return event_records_detail::connection_event(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, endpoint, connection,
                                                peer, data_len);
}

// The payload is the reason; peer is all zeros when it was never identified.
inline halvora_quic_event connection_closed_event(std::uint64_t endpoint, std::uint64_t connection,
                                                  std::uint64_t code, const PeerId& peer,
                                                  std::size_t data_len) noexcept {
  halvora_quic_event event = event_records_detail::connection_event(HALVORA_QUIC_EVENT_CONNECTION_CLOSED,
                                                                    endpoint, connection, peer, data_len);
  event.code = code;
  return event;
}

// The payload is the datagram.
inline halvora_quic_event datagram_event(std::uint64_t endpoint, std::uint64_t connection,
                                         std::size_t data_len) noexcept {
  halvora_quic_event event = record_of_kind(HALVORA_QUIC_EVENT_DATAGRAM);
  event.endpoint = endpoint;
  event.connection = connection;
  event.data_len = static_cast<std::uint32_t>(data_len);
  return event;
}

inline halvora_quic_event stream_opened_event(std::uint64_t endpoint, std::uint64_t connection,
                                              std::uint64_t stream, bool unidirectional) noexcept {
  halvora_quic_event event = record_of_kind(HALVORA_QUIC_EVENT_STREAM_OPENED);
  event.flags = unidirectional ? HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL : 0;
  event.endpoint = endpoint;
  event.connection = connection;
  event.stream = stream;
  return event;
}

// flags is HALVORA_QUIC_EVENT_FLAG_FIN, with no payload, or 0.
inline halvora_quic_event stream_data_event(std::uint64_t endpoint, std::uint64_t connection,
                                            std::uint64_t stream, std::uint32_t flags,
                                            std::size_t data_len) noexcept {
  halvora_quic_event event = record_of_kind(HALVORA_QUIC_EVENT_STREAM_DATA);
  event.flags = flags;
  event.endpoint = endpoint;
  event.connection = connection;
  event.stream = stream;
  event.data_len = static_cast<std::uint32_t>(data_len);
  return event;
}

inline halvora_quic_event stream_closed_event(std::uint64_t endpoint, std::uint64_t connection,
                                              std::uint64_t stream, std::uint64_t code) noexcept {
  halvora_quic_event event = record_of_kind(HALVORA_QUIC_EVENT_STREAM_CLOSED);
  event.endpoint = endpoint;
  event.connection = connection;
  event.stream = stream;
  event.code = code;
  return event;
}

inline halvora_quic_event endpoint_closed_event(std::uint64_t endpoint) noexcept {
  halvora_quic_event event = record_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED);
  event.endpoint = endpoint;
  return event;
}

}  // namespace hq::runtime

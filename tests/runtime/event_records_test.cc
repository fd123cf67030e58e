#include "runtime/event_records.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "halvora_quic.h"

namespace hq::runtime {
namespace {

// The fields halvora_quic.h names for a kind; every other field must be 0.
enum Field : unsigned {
  kFlags = 1u << 0,
  kEndpoint = 1u << 1,
  kConnection = 1u << 2,
  kStream = 1u << 3,
  kCode = 1u << 4,
  kDataLen = 1u << 5,
  kPeer = 1u << 6,
};

constexpr std::uint64_t kEndpointHandle = 0x1111'2222'3333'4444;
constexpr std::uint64_t kConnectionHandle = 0x5555'6666'7777'8888;
constexpr std::uint64_t kStreamHandle = 0x9999'aaaa'bbbb'cccc;
constexpr std::uint64_t kCloseCode = HALVORA_QUIC_MAX_CODE;
constexpr std::size_t kPayloadLength = 44;

PeerId some_peer() {
  PeerId peer;
  for (std::size_t i = 0; i < PeerId::kSize; ++i) peer.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return peer;
}

struct Case {
  const char* name;
  halvora_quic_event record;
  std::uint32_t kind;
  unsigned fields;
  std::uint32_t flags;  // when fields has kFlags
};

TEST(EventRecords, EachConstructorFillsItsKindsFieldsAndZeroesTheRest) {
  const PeerId peer = some_peer();
  const Case cases[] = {
      {"connection accepted",
       connection_accepted_event(kEndpointHandle, kConnectionHandle, peer, kPayloadLength),
       HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED, kEndpoint | kConnection | kDataLen | kPeer, 0},
      {"connection connected",
       connection_connected_event(kEndpointHandle, kConnectionHandle, peer, kPayloadLength),
       HALVORA_QUIC_EVENT_CONNECTION_CONNECTED, kEndpoint | kConnection | kDataLen | kPeer, 0},
      {"connection closed",
       connection_closed_event(kEndpointHandle, kConnectionHandle, kCloseCode, peer, kPayloadLength),
       HALVORA_QUIC_EVENT_CONNECTION_CLOSED, kEndpoint | kConnection | kCode | kDataLen | kPeer, 0},
      {"datagram", datagram_event(kEndpointHandle, kConnectionHandle, kPayloadLength),
       HALVORA_QUIC_EVENT_DATAGRAM, kEndpoint | kConnection | kDataLen, 0},
      {"stream opened, bidirectional",
       stream_opened_event(kEndpointHandle, kConnectionHandle, kStreamHandle, false),
       HALVORA_QUIC_EVENT_STREAM_OPENED, kFlags | kEndpoint | kConnection | kStream, 0},
      {"stream opened, unidirectional",
       stream_opened_event(kEndpointHandle, kConnectionHandle, kStreamHandle, true),
       HALVORA_QUIC_EVENT_STREAM_OPENED, kFlags | kEndpoint | kConnection | kStream,
       HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL},
      {"stream data, bytes",
       stream_data_event(kEndpointHandle, kConnectionHandle, kStreamHandle, 0, kPayloadLength),
       HALVORA_QUIC_EVENT_STREAM_DATA, kFlags | kEndpoint | kConnection | kStream | kDataLen, 0},
      {"stream data, fin",
       stream_data_event(kEndpointHandle, kConnectionHandle, kStreamHandle, HALVORA_QUIC_EVENT_FLAG_FIN, 0),
       HALVORA_QUIC_EVENT_STREAM_DATA, kFlags | kEndpoint | kConnection | kStream,
       HALVORA_QUIC_EVENT_FLAG_FIN},
      {"stream closed", stream_closed_event(kEndpointHandle, kConnectionHandle, kStreamHandle, kCloseCode),
       HALVORA_QUIC_EVENT_STREAM_CLOSED, kEndpoint | kConnection | kStream | kCode, 0},
      {"endpoint closed", endpoint_closed_event(kEndpointHandle), HALVORA_QUIC_EVENT_ENDPOINT_CLOSED,
       kEndpoint, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const halvora_quic_event& r = c.record;
    const auto carried = [&](Field field) { return (c.fields & field) != 0; };
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.flags, carried(kFlags) ? c.flags : 0u);
    EXPECT_EQ(r.endpoint, carried(kEndpoint) ? kEndpointHandle : 0u);
    EXPECT_EQ(r.connection, carried(kConnection) ? kConnectionHandle : 0u);
    EXPECT_EQ(r.stream, carried(kStream) ? kStreamHandle : 0u);
    EXPECT_EQ(r.code, carried(kCode) ? kCloseCode : 0u);
    EXPECT_EQ(r.data_len, carried(kDataLen) ? kPayloadLength : 0u);
    EXPECT_EQ(r.reserved, 0u);
    for (std::size_t i = 0; i < PeerId::kSize; ++i)
      EXPECT_EQ(r.peer_id[i], carried(kPeer) ? peer.bytes[i] : 0u) << "peer_id byte " << i;
  }
}

}  // namespace
}  // namespace hq::runtime

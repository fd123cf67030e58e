// Transport values the engine applies to every ngtcp2 connection of an
// endpoint. Built once by the transport layer and shared read-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hq::quic {

struct TransportConfig {
  // QUIC idle timeout (RFC 9000 section 10.1); absent: none.
  std::optional<std::chrono::milliseconds> max_idle_timeout;
  // Send a PING after this much quiet; absent: no keep-alive.
  std::optional<std::chrono::milliseconds> keep_alive_period;
  // Present: datagrams are enabled and at most this many received datagram
  // bytes wait to be read (oldest dropped beyond).
  std::optional<std::size_t> datagram_recv_buffer;
  // At most this many bytes of outgoing datagrams wait (oldest dropped).
  std::size_t datagram_send_buffer = 1048576;
  // Streams the peer may have open at once.
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  // Flow control: our receive windows and the cap on unacknowledged bytes we
  // keep buffered for sending, per connection.
  std::uint64_t stream_receive_window = 1250000;
  std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
  std::uint64_t send_window = 10000000;
  // Loss recovery and path. ngtcp2 0.12 fixes the rest itself: a path
  // starts at 1200 bytes and its discovery tries the sizes 1406, 1342, 1232
  // and 1444 (so never 1452); the initial congestion window follows from
  // the payload size (14,520 bytes); the reordering threshold grows from 3
  // with the packets in flight; 65,536 bytes of out-of-order handshake data
  // are kept.
  std::chrono::milliseconds initial_rtt{333};
  std::size_t max_udp_payload_size = 1452;
};

}  // namespace hq::quic

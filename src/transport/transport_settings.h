// The fixed QUIC settings of an endpoint and their translation into the
// engine's transport configuration. The host can change none of them; only
// the ALPN identifier comes from the endpoint's arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "identity/result.h"
#include "quic/transport_config.h"
#include "transport/alpn.h"

namespace hq::transport {

struct TransportSettings {
  // Present: RFC 9221 datagrams are enabled, and at most this many received
  // datagram bytes wait to be read.
  std::optional<std::size_t> datagram_recv_buffer = 65536;
  // Offered by clients and required by servers; 1 to 255 bytes.
  std::string alpn = std::string(kDefaultAlpn);
  // RFC 9000 section 10.1; absent: no idle timeout.
  std::optional<std::chrono::milliseconds> max_idle_timeout = std::chrono::seconds(30);
  // Quiet time after which a keep-alive packet is sent; absent: none.
  std::optional<std::chrono::milliseconds> keep_alive_period = std::chrono::seconds(5);
  std::size_t datagram_send_buffer = 1048576;
  // Streams the peer may have open at once, per direction.
  std::uint32_t max_bidi_streams = 256;
  std::uint32_t max_uni_streams = 256;
};

// TlsConfig error "invalid max_idle_timeout: …" when the idle timeout is not
// a QUIC variable-length integer of milliseconds.
Result<std::shared_ptr<const quic::TransportConfig>> build_transport_config(
    const TransportSettings& settings);

}  // namespace hq::transport

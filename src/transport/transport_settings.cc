/*
 * Checks the two durations, then copies the settings into a fresh engine configuration that is
 * handed out as const. The ALPN is not read here, because it belongs to the TLS context.
 */
#include "transport/transport_settings.h"

namespace hq::transport {
namespace {

// RFC 9000 section 16: the largest variable-length integer.
constexpr std::int64_t kMaxVarint = (std::int64_t{1} << 62) - 1;

}  // namespace

Result<std::shared_ptr<const quic::TransportConfig>> build_transport_config(
    const TransportSettings& settings) {
  auto config = std::make_shared<quic::TransportConfig>();
  if (settings.max_idle_timeout) {
    // The default of 30 seconds arrives here as 30000, since the setting is stored in
    // milliseconds.
    const std::int64_t ms = settings.max_idle_timeout->count();
    // Zero passes, unlike for the keep-alive period below.
    if (ms < 0) return Error::tls_config("invalid max_idle_timeout: negative duration");
    if (ms > kMaxVarint) {
      return Error::tls_config("invalid max_idle_timeout: " + std::to_string(ms) +
                               " ms exceeds the largest QUIC varint (2^62-1)");
    }
  }
  // An absent period skips this check and means no keep-alive; a present one must be at least 1
  // ms.
  if (settings.keep_alive_period && settings.keep_alive_period->count() <= 0) {
    return Error::tls_config("invalid keep_alive_period: not positive");
  }
  config->max_idle_timeout = settings.max_idle_timeout;
  config->keep_alive_period = settings.keep_alive_period;
  config->datagram_recv_buffer = settings.datagram_recv_buffer;
  config->datagram_send_buffer = settings.datagram_send_buffer;
  config->max_bidi_streams = settings.max_bidi_streams;
  config->max_uni_streams = settings.max_uni_streams;
  // The remaining fields keep the engine's defaults, which are this
  // library's fixed values (windows, initial RTT, largest payload).
  return std::shared_ptr<const quic::TransportConfig>(std::move(config));
}

}  // namespace hq::transport

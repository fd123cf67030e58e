/*
 * Builds each role's configuration in two steps that can fail, the TLS context and then the
 * transport values; the two builders differ only in role and result type.
 */
#include "transport/tls_config.h"

namespace hq::transport {

Result<QuicClientConfig> build_client_tls_config(const TransportSettings& settings, const Identity& identity,
                                                 const TrustPolicy& policy) {
  auto tls = RpkTlsContext::create(TlsRole::Client, identity, policy, settings.alpn);
  if (!tls) return std::move(tls).error();
  // Reached only with a valid TLS context, so when both parts are bad the caller sees the TLS
  // error.
  auto transport = build_transport_config(settings);
  if (!transport) return std::move(transport).error();
  return QuicClientConfig{std::move(*tls), std::move(*transport)};
}

// Copies the transport pointer, so both configurations refer to one TransportConfig, and leaves
// `base` as it was.
QuicClientConfig client_tls_config_with_policy(const QuicClientConfig& base, const TrustPolicy& policy) {
  return QuicClientConfig{base.tls->with_policy(policy), base.transport};
}

Result<QuicServerConfig> build_server_tls_config(const TransportSettings& settings, const Identity& identity,
                                                 const TrustPolicy& policy) {
  auto tls = RpkTlsContext::create(TlsRole::Server, identity, policy, settings.alpn);
  if (!tls) return std::move(tls).error();
  auto transport = build_transport_config(settings);
  if (!transport) return std::move(transport).error();
  return QuicServerConfig{std::move(*tls), std::move(*transport)};
}

}  // namespace hq::transport

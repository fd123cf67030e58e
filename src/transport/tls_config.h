// The complete QUIC client and server configurations of an endpoint: the
// raw-public-key TLS context paired with the shared transport values.
#pragma once

#include <memory>

#include "identity/identity.h"
#include "identity/result.h"
#include "quic/transport_config.h"
#include "transport/rpk_tls_context.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::transport {

struct QuicClientConfig {
  std::shared_ptr<const RpkTlsContext> tls;
  std::shared_ptr<const quic::TransportConfig> transport;
};

struct QuicServerConfig {
  std::shared_ptr<const RpkTlsContext> tls;
  std::shared_ptr<const quic::TransportConfig> transport;
};

// `policy` checks the server's key (an AllowList set stays shared with the
// caller's copy). Errors are TlsConfig errors.
Result<QuicClientConfig> build_client_tls_config(const TransportSettings& settings, const Identity& identity,
                                                 const TrustPolicy& policy);

// `base` checking the server's key with `policy` instead, sharing everything
// else: the per-connection configuration of a connection that expects one
// peer. Cannot fail.
QuicClientConfig client_tls_config_with_policy(const QuicClientConfig& base, const TrustPolicy& policy);

// `policy` checks the client's key, which every client must present.
Result<QuicServerConfig> build_server_tls_config(const TransportSettings& settings, const Identity& identity,
                                                 const TrustPolicy& policy);

}  // namespace hq::transport

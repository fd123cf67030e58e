// The configurations an endpoint connects and accepts with: a TLS context
// for the role and the transport values, both shared read-only.
#pragma once

#include <memory>

#include "quic/tls_context.h"
#include "quic/transport_config.h"

namespace hq::quic {

struct ClientConfig {
  std::shared_ptr<const TlsContext> tls;
  std::shared_ptr<const TransportConfig> transport;
};

struct ServerConfig {
  std::shared_ptr<const TlsContext> tls;
  std::shared_ptr<const TransportConfig> transport;
};

}  // namespace hq::quic

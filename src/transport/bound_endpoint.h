// An endpoint bound to its UDP socket with the configurations it connects
// and accepts with, as the runtime keeps it.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <optional>

#include "identity/identity.h"
#include "identity/result.h"
#include "quic/endpoint.h"
#include "transport/tls_config.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::transport {

struct BoundEndpoint {
  std::shared_ptr<quic::Endpoint> endpoint;  // its default client configuration is set
  TransportSettings settings;
  std::optional<TrustPolicy> server_policy;  // none: accepts no connections
  TrustPolicy client_policy;
  std::shared_ptr<const Identity> identity;
  // The default client configuration, which per-connection ones derive from.
  QuicClientConfig client_config;
};

// The engine's view of a configuration built here.
std::shared_ptr<const quic::ClientConfig> engine_config(const QuicClientConfig& config);
std::shared_ptr<const quic::ServerConfig> engine_config(const QuicServerConfig& config);

// An endpoint for outgoing connections only. An IPv6 socket also takes IPv4
// traffic where the system allows. Errors: TlsConfig from the
// configuration, Endpoint ("QUIC I/O or endpoint error: " + the system's
// text) from the socket.
Result<BoundEndpoint> build_client_endpoint(asio::io_context& io, const quic::UdpAddress& bind,
                                            std::shared_ptr<const Identity> identity, TrustPolicy policy,
                                            TransportSettings settings);

// An endpoint that also accepts connections, checking clients with
// `server_policy`; outgoing connections check servers with `client_policy`.
// The socket keeps the system's default for IPv6.
Result<BoundEndpoint> build_server_endpoint(asio::io_context& io, const quic::UdpAddress& bind,
                                            std::shared_ptr<const Identity> identity,
                                            TrustPolicy server_policy, TrustPolicy client_policy,
                                            TransportSettings settings);

}  // namespace hq::transport

#include "transport/bound_endpoint.h"

namespace hq::transport {

std::shared_ptr<const quic::ClientConfig> engine_config(const QuicClientConfig& config) {
  return std::make_shared<const quic::ClientConfig>(quic::ClientConfig{config.tls, config.transport});
}

std::shared_ptr<const quic::ServerConfig> engine_config(const QuicServerConfig& config) {
  return std::make_shared<const quic::ServerConfig>(quic::ServerConfig{config.tls, config.transport});
}

Result<BoundEndpoint> build_client_endpoint(asio::io_context& io, const quic::UdpAddress& bind,
                                            std::shared_ptr<const Identity> identity, TrustPolicy policy,
                                            TransportSettings settings) {
  auto client = build_client_tls_config(settings, *identity, policy);
  if (!client) return std::move(client).error();
  std::error_code ec;
  auto endpoint = quic::Endpoint::create(io, bind, /*dual_stack=*/true, nullptr, ec);
  if (!endpoint) return Error::endpoint(ec ? ec.message() : "endpoint creation failed");
  endpoint->set_default_client_config(engine_config(*client));
  return BoundEndpoint{
      .endpoint = std::move(endpoint),
      .settings = std::move(settings),
      .server_policy = std::nullopt,
      .client_policy = std::move(policy),
      .identity = std::move(identity),
      .client_config = std::move(*client),
  };
}

Result<BoundEndpoint> build_server_endpoint(asio::io_context& io, const quic::UdpAddress& bind,
                                            std::shared_ptr<const Identity> identity,
                                            TrustPolicy server_policy, TrustPolicy client_policy,
                                            TransportSettings settings) {
  auto server = build_server_tls_config(settings, *identity, server_policy);
  if (!server) return std::move(server).error();
  auto client = build_client_tls_config(settings, *identity, client_policy);
  if (!client) return std::move(client).error();
  std::error_code ec;
  auto endpoint = quic::Endpoint::create(io, bind, /*dual_stack=*/false, engine_config(*server), ec);
  if (!endpoint) return Error::endpoint(ec ? ec.message() : "endpoint creation failed");
  endpoint->set_default_client_config(engine_config(*client));
  return BoundEndpoint{
      .endpoint = std::move(endpoint),
      .settings = std::move(settings),
      .server_policy = std::move(server_policy),
      .client_policy = std::move(client_policy),
      .identity = std::move(identity),
      .client_config = std::move(*client),
  };
}

}  // namespace hq::transport

#include "support/engine_endpoints.h"

#include <stdexcept>

#include "transport/tls_config.h"
#include "transport/transport_settings.h"

namespace hq::testing {

std::shared_ptr<const Identity> identity_of_fill(std::uint8_t fill) {
  const SeedBytes bytes = seed_of_fill(fill);
  auto id = identity_from_seed(Seed(std::span<const std::uint8_t, Seed::kSize>(bytes)));
  if (!id.ok()) throw std::runtime_error("identity_from_seed failed");
  return id.value();
}

std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     const EngineEndpointOptions& options) {
  transport::TransportSettings settings;
  settings.alpn = options.alpn;
  if (!options.datagrams) settings.datagram_recv_buffer.reset();
  std::shared_ptr<const quic::ServerConfig> server;
  if (options.accept) {
    auto cfg = transport::build_server_tls_config(settings, identity, options.policy);
    if (!cfg.ok()) throw std::runtime_error("server config: " + cfg.error().text());
    server = std::make_shared<quic::ServerConfig>(quic::ServerConfig{cfg.value().tls, cfg.value().transport});
  }
  std::error_code ec;
  auto ep = quic::Endpoint::create(io, quic::UdpAddress(asio::ip::make_address(options.bind), 0),
                                   options.dual_stack, server, ec, options.clock);
  if (!ep) throw std::runtime_error("endpoint: " + ec.message());
  auto client = transport::build_client_tls_config(settings, identity, options.policy);
  if (!client.ok()) throw std::runtime_error("client config: " + client.error().text());
  ep->set_default_client_config(
      std::make_shared<quic::ClientConfig>(quic::ClientConfig{client.value().tls, client.value().transport}));
  return ep;
}

std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     bool accept, const std::string& bind_address) {
  return make_engine_endpoint(io, identity, {.bind = bind_address, .accept = accept});
}

std::shared_ptr<const quic::TlsContext> client_tls_of(const Identity& identity) {
  transport::TransportSettings settings;
  auto client =
      transport::build_client_tls_config(settings, identity, transport::TrustPolicy::allow_any_rpk());
  if (!client.ok()) throw std::runtime_error("client config: " + client.error().text());
  return client.value().tls;
}

}  // namespace hq::testing

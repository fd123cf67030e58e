#include "support/engine_endpoints.h"

#include <stdexcept>

#include "transport/tls_config.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::testing {

std::shared_ptr<const Identity> identity_of_fill(std::uint8_t fill) {
  std::array<std::uint8_t, Seed::kSize> bytes;
  bytes.fill(fill);
  auto id = identity_from_seed(Seed(std::span<const std::uint8_t, Seed::kSize>(bytes)));
  if (!id.ok()) throw std::runtime_error("identity_from_seed failed");
  return id.value();
}

std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     bool accept, const std::string& bind_address) {
  transport::TransportSettings settings;
  auto policy = transport::TrustPolicy::allow_any_rpk();
  std::shared_ptr<const quic::ServerConfig> server;
  if (accept) {
    auto cfg = transport::build_server_tls_config(settings, identity, policy);
    if (!cfg.ok()) throw std::runtime_error("server config: " + cfg.error().text());
    server = std::make_shared<quic::ServerConfig>(quic::ServerConfig{cfg.value().tls, cfg.value().transport});
  }
  std::error_code ec;
  auto ep = quic::Endpoint::create(io, quic::UdpAddress(asio::ip::make_address(bind_address), 0), false,
                                   server, ec);
  if (!ep) throw std::runtime_error("endpoint: " + ec.message());
  auto client = transport::build_client_tls_config(settings, identity, policy);
  if (!client.ok()) throw std::runtime_error("client config: " + client.error().text());
  ep->set_default_client_config(
      std::make_shared<quic::ClientConfig>(quic::ClientConfig{client.value().tls, client.value().transport}));
  return ep;
}

std::shared_ptr<const quic::TlsContext> client_tls_of(const Identity& identity) {
  transport::TransportSettings settings;
  auto client =
      transport::build_client_tls_config(settings, identity, transport::TrustPolicy::allow_any_rpk());
  if (!client.ok()) throw std::runtime_error("client config: " + client.error().text());
  return client.value().tls;
}

}  // namespace hq::testing

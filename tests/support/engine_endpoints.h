// Engine endpoints with real raw-public-key TLS for tests and harnesses that
// run below the C interface (the engine pair, fuzzers, network-impairment
// checks), without GoogleTest.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "identity/identity.h"
#include "quic/endpoint.h"
#include "support/identities.h"
#include "transport/alpn.h"
#include "transport/trust_policy.h"

namespace hq::testing {

struct EngineEndpointOptions {
  transport::TrustPolicy policy = transport::TrustPolicy::allow_any_rpk();
  std::string alpn = std::string(transport::kDefaultAlpn);
  std::string bind = "127.0.0.1";
  // An IPv6 socket that carries IPv4 as well, as a host's client endpoint.
  bool dual_stack = false;
  bool accept = false;
  bool datagrams = true;
  // The clock the endpoint reads; the system's when null.
  std::shared_ptr<const quic::EngineClock> clock = nullptr;
};

// An endpoint bound to `options.bind`:0 with a default client configuration
// and, when `options.accept`, a server configuration. Throws
// std::runtime_error when any part fails.
std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     const EngineEndpointOptions& options);
// The same under AllowAnyRpk.
std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     bool accept,
                                                     const std::string& bind_address = "127.0.0.1");

// A client TLS context of `identity` under AllowAnyRpk, for raw clients.
std::shared_ptr<const quic::TlsContext> client_tls_of(const Identity& identity);

}  // namespace hq::testing

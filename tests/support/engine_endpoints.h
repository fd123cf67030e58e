// Engine endpoints with real raw-public-key TLS for harnesses that run below
// the C interface (fuzzers, network-impairment checks), without GoogleTest.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "identity/identity.h"
#include "quic/endpoint.h"

namespace hq::testing {

// The identity of a seed made of one repeated byte.
std::shared_ptr<const Identity> identity_of_fill(std::uint8_t fill);

// An endpoint bound to `bind_address`:0 under AllowAnyRpk, with a default
// client configuration and, when `accept`, a server configuration. Throws
// std::runtime_error when any part fails.
std::shared_ptr<quic::Endpoint> make_engine_endpoint(asio::io_context& io, const Identity& identity,
                                                     bool accept,
                                                     const std::string& bind_address = "127.0.0.1");

// A client TLS context of `identity` under AllowAnyRpk, for raw clients.
std::shared_ptr<const quic::TlsContext> client_tls_of(const Identity& identity);

}  // namespace hq::testing

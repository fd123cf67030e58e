// Numeric socket addresses as hosts write them: an IPv4 address in
// dotted-decimal form and a port ("127.0.0.1:5000"), or an IPv6 address in
// square brackets and a port ("[::1]:5000"). No host names are resolved.
#pragma once

#include <optional>
#include <string_view>

#include "quic/udp_socket.h"

namespace hq::ffi {

// The parser's message for text that is not such an address.
inline constexpr std::string_view kInvalidSocketAddressSyntax = "invalid socket address syntax";

std::optional<quic::UdpAddress> parse_socket_address(std::string_view text);

}  // namespace hq::ffi

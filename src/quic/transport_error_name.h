// Names of QUIC transport error codes (RFC 9000 section 20.1).
#pragma once

#include <cstdint>
#include <string>

namespace hq::quic {

// "NO_ERROR" ... "NO_VIABLE_PATH" for 0x00-0x10; "Code::crypto(xx)" with the
// TLS alert in two lower-case hex digits for 0x100-0x1ff; otherwise
// "Code(x)" in lower-case hex.
std::string transport_error_name(std::uint64_t code);

}  // namespace hq::quic

// The endpoint's ALPN identifier: the one protocol name a client offers and
// a server requires. Both sides must have the same one to connect.
#pragma once

#include <string>
#include <string_view>

#include "identity/result.h"

namespace hq::transport {

inline constexpr std::string_view kDefaultAlpn = "halvora-quic-v1";
inline constexpr std::size_t kMaxAlpnSize = 255;

enum class AlpnRefusal { InvalidUtf8, TooLong };

// The last-error text of a refusal.
std::string_view text(AlpnRefusal refusal) noexcept;

// The protocol name carried in the TLS ALPN extension for an identifier.
// GnuTLS 3.7 stores at most 31 bytes per protocol name (and will not let an
// application replace its ALPN extension), so a longer identifier travels as
// 0xff followed by the first 30 bytes of its SHA-256 digest. Equal
// identifiers still give equal names and different ones different names; a
// digest name never equals a short identifier, since 0xff cannot begin
// valid UTF-8.
std::string alpn_on_the_wire(std::string_view identifier);
inline constexpr std::size_t kMaxWireAlpnSize = 31;

// From the host's NUL-terminated argument: NULL or blank gives the default;
// otherwise valid UTF-8, trimmed of Unicode White_Space, at most 255 bytes.
Result<std::string, AlpnRefusal> normalize_alpn(const char* argument);

}  // namespace hq::transport

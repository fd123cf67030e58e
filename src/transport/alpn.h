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

// From the host's NUL-terminated argument: NULL or blank gives the default;
// otherwise valid UTF-8, trimmed of Unicode White_Space, at most 255 bytes.
Result<std::string, AlpnRefusal> normalize_alpn(const char* argument);

}  // namespace hq::transport

// PeerIds and seeds as text: 64 hexadecimal digits, written in lower case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hq_tool {

using PeerId = std::array<std::uint8_t, 32>;

std::string to_hex(const std::uint8_t* bytes, std::size_t length);
inline std::string to_hex(const PeerId& bytes) { return to_hex(bytes.data(), bytes.size()); }

// Which letters a hex text may use: seed files are written in lower case
// only, a PeerId typed or pasted may be in either.
enum class HexCase { kLower, kEither };

// Exactly 64 hex digits, nothing around them; nullopt otherwise.
std::optional<PeerId> parse_hex32(std::string_view text, HexCase letters = HexCase::kLower);

// parse_hex32 for a PeerId given on the command line: usage_error naming the
// option and the text when it does not parse.
PeerId parse_peer_id_argument(std::string_view option, std::string_view text);

}  // namespace hq_tool

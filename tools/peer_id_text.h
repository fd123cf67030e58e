// PeerIds and seeds as text: 64 lower-case hexadecimal digits.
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

// Exactly 64 lower-case hex digits, nothing around them; nullopt otherwise.
std::optional<PeerId> parse_hex32(std::string_view text);

// parse_hex32 for a PeerId given on the command line: usage_error naming the
// option and the text when it does not parse.
PeerId parse_peer_id_argument(std::string_view option, std::string_view text);

}  // namespace hq_tool

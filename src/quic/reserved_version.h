// The reserved version a Version Negotiation packet lists beside version 1.
// Drawn anew for each packet from the 0x?a?a?a?a pattern (RFC 9000 section
// 15), so that peers cannot come to rely on one value, and never the version
// the client sent: a client must discard a Version Negotiation that lists
// its own version (RFC 9000 section 6.2).
#pragma once

#include <cstdint>

namespace hq::quic {

inline constexpr std::uint32_t kReservedVersionPattern = 0x0a0a0a0a;

inline bool is_reserved_version(std::uint32_t v) { return (v & 0x0f0f0f0f) == kReservedVersionPattern; }

// `random` supplies the free nibbles.
inline std::uint32_t reserved_version(std::uint32_t random, std::uint32_t client_version) {
  std::uint32_t v = (random & 0xf0f0f0f0) | kReservedVersionPattern;
  // Any other value of the top nibble is as good.
  if (v == client_version) v ^= 0x10000000;
  return v;
}

}  // namespace hq::quic

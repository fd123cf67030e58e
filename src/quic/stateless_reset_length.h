// The length of a stateless reset, given the packet it answers.
//
// A reset must be smaller than the packet that triggered it (RFC 9000
// section 10.3.3): two endpoints that each take the other's resets for
// packets of forgotten connections then answer each other with ever smaller
// ones until one is too small to answer. Shrinking by a byte a hop, one
// stray 1200-byte packet would bounce several hundred times; a random length
// between the floor and one byte less ends such an exchange within a few
// hops on average. Packets of 43 bytes or less get a reset one byte shorter
// (the RFC's advice), so that a peer that sends only small packets still
// learns that its connection is gone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace hq::quic {

// The shortest reset ngtcp2 writes or recognises: 5 random bytes and the token.
inline constexpr std::size_t kMinStatelessResetLength =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Longer packets get a reset of at least this, like a short-header packet.
inline constexpr std::size_t kStatelessResetFloor = 41;
inline constexpr std::size_t kMaxStatelessResetLength = 1200;

// 0 when the packet is too small to be answered. `random` picks the length.
inline std::size_t stateless_reset_length(std::size_t trigger_length, std::uint32_t random) {
  if (trigger_length <= kMinStatelessResetLength) return 0;
  if (trigger_length <= kStatelessResetFloor + 2) return trigger_length - 1;
  const std::size_t longest = std::min(trigger_length - 1, kMaxStatelessResetLength);
  return kStatelessResetFloor + random % (longest - kStatelessResetFloor + 1);
}

}  // namespace hq::quic

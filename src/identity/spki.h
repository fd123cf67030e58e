// The one accepted encoding of an Ed25519 public key: the 44-byte RFC 8410
// SubjectPublicKeyInfo DER, a fixed 12-byte prefix followed by the key. It
// travels in the TLS handshake as the raw public key (RFC 7250).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/peer_id.h"
#include "identity/result.h"

namespace hq {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kSpkiSize = 44;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Spki = std::array<std::uint8_t, kSpkiSize>;

// SEQUENCE(42) { SEQUENCE(5) { OID 1.3.101.112 }, BIT STRING(33, 0 unused) }
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Spki spki_of(const Ed25519PublicKey& public_key);

// The PeerId of an SPKI after checking its length and prefix; the key bytes
// themselves are checked by the handshake signature, not here.
Result<PeerId> peer_id_from_spki(std::span<const std::uint8_t> spki);

}  // namespace hq

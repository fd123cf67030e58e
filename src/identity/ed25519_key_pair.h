// An Ed25519 key pair (RFC 8032) derived from a seed. Shared, read-only, by
// the Identity and the TLS signing objects; the secret is wiped when the
// last holder lets go.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "identity/seed.h"
#include "identity/spki.h"

namespace hq {

using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519KeyPair {
 public:
  // RFC 8032 section 5.1.5; every 32-byte seed gives a key pair.
  static std::shared_ptr<const Ed25519KeyPair> from_seed(const Seed& seed);

  // The secret seed, for handing the key to the TLS library.
  const Seed& seed() const noexcept { return seed_; }
  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }

  // Pure Ed25519 (no pre-hash, no context) of `message`.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair(const Seed& seed, const Ed25519PublicKey& public_key)
      : seed_(seed), public_key_(public_key) {}

  Seed seed_;
  Ed25519PublicKey public_key_;
};

}  // namespace hq

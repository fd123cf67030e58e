// Identity: the immutable record derived from one endpoint's seed (key pair,
// seed copy, public key, PeerId, SPKI), shared by reference count. The seed
// copy is wiped when the last holder releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "identity/ed25519_key_pair.h"
#include "identity/peer_id.h"
#include "identity/result.h"
#include "identity/seed.h"
#include "identity/spki.h"

namespace hq {

class Identity {
 public:
  const std::shared_ptr<const Ed25519KeyPair>& key_pair() const noexcept { return key_pair_; }
  const Seed& seed() const noexcept { return seed_; }
  const Ed25519PublicKey& public_key() const noexcept { return key_pair_->public_key(); }
  const PeerId& peer_id() const noexcept { return peer_id_; }
  const Spki& spki() const noexcept { return spki_; }

 private:
  friend Result<std::shared_ptr<const Identity>> identity_from_seed(const Seed& seed);

  Identity(std::shared_ptr<const Ed25519KeyPair> key_pair, const Seed& seed, const PeerId& peer_id,
           const Spki& spki)
      : key_pair_(std::move(key_pair)), seed_(seed), peer_id_(peer_id), spki_(spki) {}

  std::shared_ptr<const Ed25519KeyPair> key_pair_;
  Seed seed_;  // wipes itself on destruction
  PeerId peer_id_;
  Spki spki_;
};

Result<std::shared_ptr<const Identity>> identity_from_seed(const Seed& seed);
Result<std::shared_ptr<const Identity>> identity_from_seed(std::span<const std::uint8_t, Seed::kSize> seed);

// An Identity from a fresh seed of the system's random generator; an
// InvalidKey error "OS CSPRNG fill failed" when that generator fails.
Result<std::shared_ptr<const Identity>> generate_identity();

}  // namespace hq

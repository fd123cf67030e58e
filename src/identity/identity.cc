#include "identity/identity.h"

#include "identity/os_random.h"

namespace hq {

Result<std::shared_ptr<const Identity>> identity_from_seed(const Seed& seed) {
  // nettle's derivation cannot refuse a 32-byte seed, so there is no
  // InvalidKey path here.
  auto key_pair = Ed25519KeyPair::from_seed(seed);
  const Spki spki = spki_of(key_pair->public_key());
  auto peer_id = peer_id_from_spki(spki);
  if (!peer_id) return std::move(peer_id).error();
  return std::shared_ptr<const Identity>(new Identity(std::move(key_pair), seed, *peer_id, spki));
}

Result<std::shared_ptr<const Identity>> identity_from_seed(std::span<const std::uint8_t, Seed::kSize> seed) {
  const Seed copy(seed);  // wiped when it goes out of scope
  return identity_from_seed(copy);
}

Result<std::shared_ptr<const Identity>> generate_identity() {
  Seed seed;  // wiped on every path
  if (!fill_os_random(seed.mutable_bytes())) return Error::invalid_key("OS CSPRNG fill failed");
  return identity_from_seed(seed);
}

}  // namespace hq

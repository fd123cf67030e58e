#include "identity/spki.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <string>

namespace hq {

Spki spki_of(const Ed25519PublicKey& public_key) {
  Spki spki;
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin());
  std::copy(public_key.begin(), public_key.end(), spki.begin() + kEd25519SpkiPrefix.size());
  return spki;
}

Result<PeerId> peer_id_from_spki(std::span<const std::uint8_t> spki) {
  if (spki.size() != kSpkiSize) {
    return Error::invalid_spki("expected 44 bytes, got " + std::to_string(spki.size()));
  }
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin())) {
    return Error::invalid_spki("SPKI header does not match RFC 8410 Ed25519 prefix");
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, spki.size(), spki.data());
  PeerId id;
  sha256_digest(&ctx, id.bytes.size(), id.bytes.data());
  return id;
}

}  // namespace hq

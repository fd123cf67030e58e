#include "transport/peer_identity.h"

#include <string>

#include "identity/spki.h"

namespace hq::transport {

Result<PeerIdentity> peer_identity_of(const PeerCertificates& certificates) {
  if (!certificates) return Error::missing_peer_identity();
  if (certificates->size() != 1) {
    return Error::invalid_spki("expected 1 raw public key, got " + std::to_string(certificates->size()));
  }
  std::vector<std::uint8_t> spki = certificates->front();
  auto peer_id = peer_id_from_spki(spki);
  if (!peer_id) return std::move(peer_id).error();
  return PeerIdentity{*peer_id, std::move(spki)};
}

}  // namespace hq::transport

// The authenticated peer of an established connection, read from the
// certificate list the handshake verified.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "identity/peer_id.h"
#include "identity/result.h"

namespace hq::transport {

// The peer's certificate entries as the engine exposes them; absent when
// the handshake established no certificate identity.
using PeerCertificates = std::optional<std::vector<std::vector<std::uint8_t>>>;

struct PeerIdentity {
  PeerId peer_id;
  std::vector<std::uint8_t> spki;  // the 44 bytes the peer presented
};

// MissingPeerIdentity when absent; InvalidSpki "expected 1 raw public key,
// got N" unless exactly one entry; otherwise the entry's peer_id_from_spki.
// The trust policy is not consulted again.
Result<PeerIdentity> peer_identity_of(const PeerCertificates& certificates);

}  // namespace hq::transport

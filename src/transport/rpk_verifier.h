// The check of the peer's raw public key inside a handshake, in either role
// (server certificate checked by a client, client certificate checked by a
// server). GnuTLS has already verified the handshake signature with the same
// key when this runs, so acceptance here authenticates the peer.
#pragma once

#include <gnutls/gnutls.h>

#include <span>
#include <string>

#include "transport/trust_policy.h"

namespace hq::transport {

class RpkVerifier {
 public:
  explicit RpkVerifier(TrustPolicy policy) : policy_(std::move(policy)) {}

  // The presented list must be exactly one well-formed Ed25519 SPKI whose
  // PeerId the policy allows.
  bool accepts(std::span<const gnutls_datum_t> certificates) const;

  // GnuTLS verify-function semantics: 0 continues the handshake, -1 ends it
  // with a bad_certificate alert. Also refuses a peer whose certificate type
  // is not a raw public key.
  int verify(gnutls_session_t session) const;

  const TrustPolicy& policy() const noexcept { return policy_; }
  std::string to_string() const;

 private:
  TrustPolicy policy_;
};

// The peer certificate list of a session, as GnuTLS keeps it; empty when
// the peer sent none.
std::span<const gnutls_datum_t> peer_certificates_of(gnutls_session_t session);

}  // namespace hq::transport

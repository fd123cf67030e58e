/*
 * Decides whether a handshake's peer is welcome: verify() checks the negotiated certificate type,
 * then passes the session's peer list to accepts(), which turns the single key into a PeerId for
 * the policy to judge.
 */
#include "transport/rpk_verifier.h"

#include "identity/spki.h"

namespace hq::transport {

// The span borrows memory that belongs to the session, so it must not outlive it.
std::span<const gnutls_datum_t> peer_certificates_of(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
  if (list == nullptr) return {};
  return {list, count};
}

bool RpkVerifier::accepts(std::span<const gnutls_datum_t> certificates) const {
  // Intermediates have no meaning for raw public keys.
  if (certificates.size() != 1) return false;
  auto peer_id = peer_id_from_spki({certificates[0].data, certificates[0].size});
  return peer_id.ok() && policy_.allows(*peer_id);
}

int RpkVerifier::verify(gnutls_session_t session) const {
  // Checked first, so that the bytes of an X.509 certificate are never parsed as an SPKI.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  return accepts(peer_certificates_of(session)) ? 0 : -1;
}

std::string RpkVerifier::to_string() const {
  return "RpkVerifier { policy: " + policy_.to_string() + ", provider: GnuTLS " +
         gnutls_check_version(nullptr) + " }";
}

}  // namespace hq::transport

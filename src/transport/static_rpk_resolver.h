// Our own credentials for every handshake of one TLS configuration: a
// "certificate" list of exactly one entry, the 44-byte SPKI of the local key
// (RFC 7250 raw public key), and the signing key, packed into one GnuTLS
// certificate credential. Whatever the peer asks for, this is what we offer.
// Shared read-only by all sessions of the configuration.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "identity/identity.h"
#include "identity/result.h"
#include "transport/ed25519_signing_key.h"
#include "transport/gnutls_handles.h"

namespace hq::transport {

class StaticRpkResolver {
 public:
  // TlsConfig error when GnuTLS refuses the key or the SPKI.
  static Result<std::shared_ptr<const StaticRpkResolver>> create(const Identity& identity);

  // The credential to attach to each session. Peer verification is left to
  // the per-session verify function; the credential's own one refuses every
  // peer, so a session that misses it fails closed.
  gnutls_certificate_credentials_t credentials() const noexcept { return credentials_.get(); }
  const Spki& spki() const noexcept { return spki_; }
  const Ed25519SigningKey& signing_key() const noexcept { return signing_key_; }
  std::string to_string() const;

 private:
  StaticRpkResolver(const Spki& spki, Ed25519SigningKey signing_key, GnutlsCredentials credentials)
      : spki_(spki), signing_key_(std::move(signing_key)), credentials_(std::move(credentials)) {}

  Spki spki_;
  Ed25519SigningKey signing_key_;
  GnutlsCredentials credentials_;
};

}  // namespace hq::transport

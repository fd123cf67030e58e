/*
 * Packs the local identity into one GnuTLS credential in steps that can each fail: export the
 * signing key, allocate the credential, import the SPKI, then join key and SPKI. The first failure
 * ends create() with an error, so a resolver exists only with a complete credential.
 */
#include "transport/static_rpk_resolver.h"

#include <gnutls/abstract.h>

namespace hq::transport {
namespace {

// A non-zero result from a verify function makes GnuTLS end the handshake.
int refuse_unverified_peer(gnutls_session_t) { return -1; }

}  // namespace

Result<std::shared_ptr<const StaticRpkResolver>> StaticRpkResolver::create(const Identity& identity) {
  Ed25519SigningKey signing_key(identity.key_pair());
  auto privkey = signing_key.to_gnutls_privkey();
  if (!privkey) return std::move(privkey).error();

  gnutls_certificate_credentials_t raw_credentials = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&raw_credentials);
  if (rv < 0) return Error::tls_config(gnutls_failure("gnutls_certificate_allocate_credentials", rv));
  GnutlsCredentials credentials(raw_credentials);

  const Spki spki = identity.spki();
  gnutls_pcert_st pcert;
  // gnutls_datum_t has no const form, hence the cast; the import only reads the bytes.
  const gnutls_datum_t spki_datum = {const_cast<unsigned char*>(spki.data()),
                                     static_cast<unsigned>(spki.size())};
  // The two zeros are the key usage and the flags.
  rv = gnutls_pcert_import_rawpk_raw(&pcert, &spki_datum, GNUTLS_X509_FMT_DER, 0, 0);
  if (rv < 0) return Error::tls_config(gnutls_failure("gnutls_pcert_import_rawpk_raw", rv));
  // The credential takes over the pcert's contents and the key. After a
  // failure GnuTLS leaves their ownership undefined, so they are leaked
  // rather than risk a double free.
  rv = gnutls_certificate_set_key(credentials.get(), nullptr, 0, &pcert, 1, privkey->release());
  if (rv < 0) return Error::tls_config(gnutls_failure("gnutls_certificate_set_key", rv));
  gnutls_certificate_set_verify_function(credentials.get(), refuse_unverified_peer);

  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const StaticRpkResolver>(
      new StaticRpkResolver(spki, std::move(signing_key), std::move(credentials)));
}

std::string StaticRpkResolver::to_string() const {
  return "StaticRpkResolver { key: CertifiedKey { cert: [44-byte SPKI], key: " + signing_key_.to_string() +
         ", ocsp: None } }";
}

}  // namespace hq::transport

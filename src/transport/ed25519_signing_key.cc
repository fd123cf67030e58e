#include "transport/ed25519_signing_key.h"

#include <algorithm>

#include "identity/peer_id.h"
#include "identity/spki.h"

namespace hq::transport {
namespace {

// Only the public half is rendered; the secret never appears in text.
std::string key_pair_text(const Ed25519KeyPair& key_pair) {
  auto peer_id = peer_id_from_spki(spki_of(key_pair.public_key()));
  return "Ed25519KeyPair { peer_id: " + (peer_id ? hq::to_string(*peer_id) : std::string("?")) + " }";
}

}  // namespace

std::string Ed25519Signer::to_string() const {
  return "Ed25519Signer { key_pair: " + key_pair_text(*key_pair_) + " }";
}

std::optional<Ed25519Signer> Ed25519SigningKey::choose_scheme(
    std::span<const gnutls_sign_algorithm_t> offered) const {
  if (std::find(offered.begin(), offered.end(), Ed25519Signer::scheme()) == offered.end())
    return std::nullopt;
  return Ed25519Signer(key_pair_);
}

Result<GnutlsPrivkey> Ed25519SigningKey::to_gnutls_privkey() const {
  gnutls_privkey_t raw = nullptr;
  int rv = gnutls_privkey_init(&raw);
  if (rv < 0) return Error::tls_config(gnutls_failure("gnutls_privkey_init", rv));
  GnutlsPrivkey key(raw);
  // GnuTLS copies both halves; the datums only borrow the key pair's bytes.
  const gnutls_datum_t x = {const_cast<unsigned char*>(key_pair_->public_key().data()),
                            static_cast<unsigned>(key_pair_->public_key().size())};
  const gnutls_datum_t k = {const_cast<unsigned char*>(key_pair_->seed().bytes().data()),
                            static_cast<unsigned>(key_pair_->seed().bytes().size())};
  // GnuTLS takes a wrong public half without complaint, but this one is
  // derived from the same seed. gnutls_privkey_verify_params would catch a
  // mismatch, yet it frees a copy of the seed without wiping it.
  rv = gnutls_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return Error::tls_config(gnutls_failure("gnutls_privkey_import_ecc_raw", rv));
  return key;
}

std::string Ed25519SigningKey::to_string() const {
  return "Ed25519SigningKey { key_pair: " + key_pair_text(*key_pair_) + " }";
}

}  // namespace hq::transport

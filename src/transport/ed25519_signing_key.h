// The local side of the handshake signature. GnuTLS signs CertificateVerify
// itself with a private key imported from the Identity's key pair; these two
// objects name that role and are the only way the key reaches GnuTLS.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "identity/ed25519_key_pair.h"
#include "identity/result.h"
#include "transport/gnutls_handles.h"

namespace hq::transport {

// Signs with pure Ed25519 (RFC 8032); never fails.
class Ed25519Signer {
 public:
  explicit Ed25519Signer(std::shared_ptr<const Ed25519KeyPair> key_pair) : key_pair_(std::move(key_pair)) {}

  Ed25519Signature sign(std::span<const std::uint8_t> message) const { return key_pair_->sign(message); }
  static constexpr gnutls_sign_algorithm_t scheme() noexcept { return GNUTLS_SIGN_EDDSA_ED25519; }
  std::string to_string() const;

 private:
  std::shared_ptr<const Ed25519KeyPair> key_pair_;
};

class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(std::shared_ptr<const Ed25519KeyPair> key_pair)
      : key_pair_(std::move(key_pair)) {}

  // A signer when ed25519 is among the schemes the peer offered; otherwise
  // none, and the handshake cannot be signed.
  std::optional<Ed25519Signer> choose_scheme(std::span<const gnutls_sign_algorithm_t> offered) const;

  // A GnuTLS private key over the same key pair, checked for consistency
  // (GnuTLS accepts a mismatched public half silently and would then sign
  // garbage). TlsConfig error on failure.
  Result<GnutlsPrivkey> to_gnutls_privkey() const;

  const std::shared_ptr<const Ed25519KeyPair>& key_pair() const noexcept { return key_pair_; }
  std::string to_string() const;

 private:
  std::shared_ptr<const Ed25519KeyPair> key_pair_;
};

}  // namespace hq::transport

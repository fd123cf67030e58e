#include "identity/ed25519_key_pair.h"

#include <nettle/eddsa.h>

namespace hq {

std::shared_ptr<const Ed25519KeyPair> Ed25519KeyPair::from_seed(const Seed& seed) {
  Ed25519PublicKey public_key;
  ed25519_sha512_public_key(public_key.data(), seed.bytes().data());
  return std::shared_ptr<const Ed25519KeyPair>(new Ed25519KeyPair(seed, public_key));
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature signature;
  ed25519_sha512_sign(public_key_.data(), seed_.bytes().data(), message.size(), message.data(),
                      signature.data());
  return signature;
}

}  // namespace hq

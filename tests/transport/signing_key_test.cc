#include <gnutls/abstract.h>
#include <gtest/gtest.h>

#include <nettle/eddsa.h>

#include "identity/identity.h"
#include "transport/ed25519_signing_key.h"

namespace hq::transport {
namespace {

TEST(SigningKeyTest, ChoosesEd25519OnlyWhenOffered) {
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok());
  const Ed25519SigningKey key((*identity)->key_pair());
  const gnutls_sign_algorithm_t with[] = {GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, GNUTLS_SIGN_EDDSA_ED25519};
  const gnutls_sign_algorithm_t without[] = {GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, GNUTLS_SIGN_EDDSA_ED448};
  EXPECT_TRUE(key.choose_scheme(with).has_value());
  EXPECT_FALSE(key.choose_scheme(without).has_value());
  EXPECT_FALSE(key.choose_scheme({}).has_value());
}

TEST(SigningKeyTest, GnutlsKeyAndSignerProduceTheSamePureEd25519Signature) {
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok());
  const Ed25519SigningKey key((*identity)->key_pair());
  const gnutls_sign_algorithm_t offered[] = {GNUTLS_SIGN_EDDSA_ED25519};
  const auto signer = key.choose_scheme(offered);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->scheme(), GNUTLS_SIGN_EDDSA_ED25519);

  const std::uint8_t message[] = {'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};
  const Ed25519Signature ours = signer->sign(message);

  auto privkey = key.to_gnutls_privkey();
  ASSERT_TRUE(privkey.ok()) << privkey.error().text();
  const gnutls_datum_t data = {const_cast<std::uint8_t*>(message), sizeof message};
  gnutls_datum_t theirs{};
  ASSERT_EQ(gnutls_privkey_sign_data2(privkey->get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &theirs), 0);
  ASSERT_EQ(theirs.size, 64u);
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.data));
  gnutls_free(theirs.data);

  EXPECT_EQ(ed25519_sha512_verify((*identity)->public_key().data(), sizeof message, message, ours.data()), 1);
}

}  // namespace
}  // namespace hq::transport

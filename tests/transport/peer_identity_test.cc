#include "transport/peer_identity.h"

#include <gtest/gtest.h>

#include "identity/identity.h"

namespace hq::transport {
namespace {

using List = std::vector<std::vector<std::uint8_t>>;

TEST(PeerIdentityTest, ReadsTheSinglePresentedKey) {
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok());
  const std::vector<std::uint8_t> spki((*identity)->spki().begin(), (*identity)->spki().end());
  std::vector<std::uint8_t> bad_prefix = spki;
  bad_prefix[8] = 71;
  struct Case {
    const char* name;
    PeerCertificates certificates;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"one key", List{spki}, nullptr},
      {"absent", std::nullopt, "missing verified peer RPK identity"},
      {"empty list", List{}, "invalid RFC 8410 Ed25519 SPKI DER: expected 1 raw public key, got 0"},
      {"two keys", List{spki, spki}, "invalid RFC 8410 Ed25519 SPKI DER: expected 1 raw public key, got 2"},
      {"43 bytes", List{std::vector<std::uint8_t>(spki.begin(), spki.end() - 1)},
       "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got 43"},
      {"wrong prefix", List{bad_prefix},
       "invalid RFC 8410 Ed25519 SPKI DER: SPKI header does not match RFC 8410 Ed25519 prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = peer_identity_of(c.certificates);
    if (c.error == nullptr) {
      ASSERT_TRUE(peer.ok());
      EXPECT_EQ(peer->peer_id, (*identity)->peer_id());
      EXPECT_EQ(peer->spki, spki);
    } else {
      ASSERT_FALSE(peer.ok());
      EXPECT_EQ(peer.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace hq::transport

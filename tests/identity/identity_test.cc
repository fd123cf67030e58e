#include "identity/identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "identity/os_random.h"

namespace hq {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Seed seed_from_hex(std::string_view hex) {
  const auto bytes = from_hex(hex);
  return Seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// RFC 8032 section 7.1, TEST 1 to TEST 3. The SPKI digests were computed
// independently from the 44-byte DER.
struct Rfc8032Vector {
  const char* name;
  const char* secret_key;
  const char* public_key;
  const char* message;
  const char* signature;
  const char* spki_sha256;
};

constexpr Rfc8032Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe"
     "24655141438e7a100b",
     "06e3fd8fda29bb60ab59557de61edb0aecdb231134be30e75b455f8e1b792fa9"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302a"
     "eeb00d291612bb0c00",
     "deb2ded39dc26fce0e6085b6fc34bf6b5941913bbfe2ea614113cff9e004c170"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed2"
     "8dc027beceea1ec40a",
     "8d39ba50abe50f77b6bb8ae7b6927aff7ffbeba35ad2837c0e51e82bcbcc60d5"},
};

TEST(IdentityTest, Rfc8032VectorsGivePublicKeySpkiPeerIdAndSignature) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto identity = identity_from_seed(seed_from_hex(v.secret_key));
    ASSERT_TRUE(identity.ok());
    const Identity& id = **identity;
    EXPECT_EQ(to_hex(id.public_key()), v.public_key);
    EXPECT_EQ(to_hex(id.spki()), std::string("302a300506032b6570032100") + v.public_key);
    EXPECT_EQ(to_hex(id.peer_id().bytes), v.spki_sha256);
    EXPECT_EQ(to_hex(id.seed().bytes()), v.secret_key);
    EXPECT_EQ(to_hex(id.key_pair()->sign(from_hex(v.message))), v.signature);
  }
}

TEST(IdentityTest, PeerIdIsDigestOfSpkiNotThePublicKey) {
  auto identity = identity_from_seed(seed_from_hex(kVectors[0].secret_key));
  ASSERT_TRUE(identity.ok());
  auto from_spki = peer_id_from_spki((*identity)->spki());
  ASSERT_TRUE(from_spki.ok());
  EXPECT_EQ(*from_spki, (*identity)->peer_id());
  EXPECT_NE(to_hex((*identity)->peer_id().bytes), to_hex((*identity)->public_key()));
}

TEST(IdentityTest, AllZeroSeedIsAccepted) {
  const std::array<std::uint8_t, 32> zeros{};
  auto identity = identity_from_seed(std::span<const std::uint8_t, 32>(zeros));
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(to_hex((*identity)->public_key()),
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  EXPECT_EQ(to_hex((*identity)->peer_id().bytes),
            "339e2ff917630507b6a423b5ce084e285d1fa65d93b3e27a6195d3bbebc9ae23");
}

TEST(IdentityTest, SameSeedGivesSameIdentity) {
  const Seed seed = seed_from_hex(kVectors[1].secret_key);
  auto a = identity_from_seed(seed);
  auto b = identity_from_seed(seed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->peer_id(), (*b)->peer_id());
  EXPECT_EQ((*a)->spki(), (*b)->spki());
}

TEST(IdentityTest, GeneratedIdentitiesDiffer) {
  auto a = generate_identity();
  auto b = generate_identity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->peer_id(), (*b)->peer_id());
  EXPECT_NE(to_hex((*a)->seed().bytes()), to_hex((*b)->seed().bytes()));
  // The generated seed really is the identity's seed.
  auto again = identity_from_seed((*a)->seed());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->peer_id(), (*a)->peer_id());
}

TEST(IdentityTest, OsRandomFillsLargeBuffers) {
  // Larger than one getrandom call is guaranteed to deliver.
  std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
  ASSERT_TRUE(fill_os_random(a));
  ASSERT_TRUE(fill_os_random(b));
  EXPECT_NE(a, b);
  // The tail was filled too, not left zero by a short read.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 64, a.end()), std::vector<std::uint8_t>(64, 0));
}

TEST(IdentityTest, SeedWipesItsBytesWhenDestroyed) {
  alignas(Seed) unsigned char storage[sizeof(Seed)];
  auto* seed = new (storage) Seed(seed_from_hex(kVectors[0].secret_key));
  ASSERT_EQ(to_hex(seed->bytes()), kVectors[0].secret_key);
  seed->~Seed();
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(storage, sizeof storage)),
            std::string(2 * sizeof(Seed), '0'));
}

}  // namespace
}  // namespace hq

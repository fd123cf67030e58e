// halvora_quic_generate_seed and halvora_quic_peer_id_from_seed through the
// shared library.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "halvora_quic.h"

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using Spki = std::array<std::uint8_t, 44>;

// RFC 8032 section 7.1, TEST 1.
constexpr Bytes32 kRfc8032Seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                  0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                  0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr Bytes32 kRfc8032PublicKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                       0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                       0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Bytes32 sha256(const std::uint8_t* data, std::size_t length) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, length, data);
  Bytes32 digest;
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> bytes;
  bytes.fill(value);
  return bytes;
}

TEST(PeerIdFromSeed, Rfc8032SeedGivesTheKnownPublicKeyInTheSpki) {
  Bytes32 peer_id{};
  Spki spki{};
  ASSERT_EQ(halvora_quic_peer_id_from_seed(kRfc8032Seed.data(), peer_id.data(), spki.data()),
            HALVORA_QUIC_OK);
  EXPECT_EQ(std::memcmp(spki.data(), kSpkiPrefix.data(), kSpkiPrefix.size()), 0);
  EXPECT_EQ(std::memcmp(spki.data() + 12, kRfc8032PublicKey.data(), 32), 0);
}

TEST(PeerIdFromSeed, PeerIdIsTheSha256OfTheSpkiNotTheKey) {
  Bytes32 peer_id{};
  Spki spki{};
  ASSERT_EQ(halvora_quic_peer_id_from_seed(kRfc8032Seed.data(), peer_id.data(), spki.data()),
            HALVORA_QUIC_OK);
  EXPECT_EQ(peer_id, sha256(spki.data(), spki.size()));
  EXPECT_NE(std::memcmp(peer_id.data(), spki.data() + 12, 32), 0);
}

TEST(PeerIdFromSeed, SameSeedSameResultsAndSpkiIsOptional) {
  Bytes32 first{};
  Bytes32 second{};
  Spki spki{};
  ASSERT_EQ(halvora_quic_peer_id_from_seed(kRfc8032Seed.data(), first.data(), spki.data()), HALVORA_QUIC_OK);
  ASSERT_EQ(halvora_quic_peer_id_from_seed(kRfc8032Seed.data(), second.data(), nullptr), HALVORA_QUIC_OK);
  EXPECT_EQ(first, second);
}

TEST(PeerIdFromSeed, AllZeroSeedIsAccepted) {
  const Bytes32 zero{};
  Bytes32 peer_id = filled<32>(0xee);
  Spki spki{};
  ASSERT_EQ(halvora_quic_peer_id_from_seed(zero.data(), peer_id.data(), spki.data()), HALVORA_QUIC_OK);
  EXPECT_EQ(peer_id, sha256(spki.data(), spki.size()));
}

TEST(IdentityExports, NullPointersAreRefusedAndNothingIsWritten) {
  Bytes32 peer_id = filled<32>(0xab);
  Spki spki = filled<44>(0xab);
  EXPECT_EQ(halvora_quic_peer_id_from_seed(nullptr, peer_id.data(), spki.data()), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_peer_id_from_seed(kRfc8032Seed.data(), nullptr, spki.data()),
            HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(peer_id, filled<32>(0xab));
  EXPECT_EQ(spki, filled<44>(0xab));
  EXPECT_EQ(halvora_quic_generate_seed(nullptr), HALVORA_QUIC_ERR_INVALID);
}

TEST(GenerateSeed, TwoSeedsDifferAndEachHasAPeerId) {
  Bytes32 first{};
  Bytes32 second{};
  ASSERT_EQ(halvora_quic_generate_seed(first.data()), HALVORA_QUIC_OK);
  ASSERT_EQ(halvora_quic_generate_seed(second.data()), HALVORA_QUIC_OK);
  EXPECT_NE(first, second);
  Bytes32 peer_id{};
  EXPECT_EQ(halvora_quic_peer_id_from_seed(first.data(), peer_id.data(), nullptr), HALVORA_QUIC_OK);
}

}  // namespace

#include "identity/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

#include "identity/spki.h"

namespace hq {
namespace {

Spki valid_spki() {
  Ed25519PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return spki_of(key);
}

TEST(PeerIdTest, RendersFirstSixteenHexDigits) {
  PeerId id;
  const std::uint8_t head[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::copy(std::begin(head), std::end(head), id.bytes.begin());
  id.bytes[8] = 0xff;  // beyond the rendered prefix
  EXPECT_EQ(to_string(id), "PeerId(0123456789abcdef)");
  EXPECT_EQ(to_string(PeerId{}), "PeerId(0000000000000000)");
}

TEST(PeerIdTest, EqualityIsBytewiseAndHashingMergesDuplicates) {
  PeerId a, b;
  a.bytes[31] = 1;
  b.bytes[31] = 2;
  EXPECT_NE(a, b);
  b.bytes[31] = 1;
  EXPECT_EQ(a, b);
  std::unordered_set<PeerId> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(PeerIdTest, SpkiChecksGiveExactDetails) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> spki;
    const char* text;  // empty: accepted
  };
  const Spki good = valid_spki();
  std::vector<std::uint8_t> ed448_oid(good.begin(), good.end());
  ed448_oid[8] = 71;
  std::vector<std::uint8_t> long_spki(good.begin(), good.end());
  long_spki.push_back(0);
  std::vector<std::uint8_t> first_bit(good.begin(), good.end());
  first_bit[0] ^= 0x80;
  const Case cases[] = {
      {"valid", {good.begin(), good.end()}, ""},
      {"43 bytes",
       {good.begin(), good.end() - 1},
       "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got 43"},
      {"45 bytes", long_spki, "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got 45"},
      {"empty", {}, "invalid RFC 8410 Ed25519 SPKI DER: expected 44 bytes, got 0"},
      {"Ed448 OID byte", ed448_oid,
       "invalid RFC 8410 Ed25519 SPKI DER: SPKI header does not match RFC 8410 Ed25519 prefix"},
      {"one prefix bit", first_bit,
       "invalid RFC 8410 Ed25519 SPKI DER: SPKI header does not match RFC 8410 Ed25519 prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = peer_id_from_spki(c.spki);
    if (std::string_view(c.text).empty()) {
      EXPECT_TRUE(id.ok());
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().kind(), ErrorKind::InvalidSpki);
      EXPECT_EQ(id.error().text(), c.text);
    }
  }
}

TEST(PeerIdTest, KeyBytesAreNotExamined) {
  // All-ones is not a valid curve point; that is for the handshake to find.
  Ed25519PublicKey ones;
  ones.fill(0xff);
  EXPECT_TRUE(peer_id_from_spki(spki_of(ones)).ok());
}

}  // namespace
}  // namespace hq

/*
 * Checks how an ALPN argument is trimmed, defaulted, limited and refused, and how an accepted
 * identifier is turned into the name sent in the handshake. The table runs each argument through
 * normalize_alpn and compares either the value or the error text; the last test covers the
 * shortening of long names.
 */
#include "transport/alpn.h"

#include <gtest/gtest.h>

#include <string>

namespace hq::transport {
namespace {

TEST(AlpnTest, NormalisationTable) {
  struct Case {
    const char* name;
    std::string argument;
    std::string alpn;     // when accepted
    const char* refusal;  // the last-error text when refused
  };
  // The limit applies after trimming: the row with 2 spaces, these 255 bytes and a 3-byte U+3000
  // passes at 260 bytes, while one extra letter fails.
  const std::string max(255, 'a');
  const Case cases[] = {
      {"plain", "my-proto", "my-proto", nullptr},
      {"only spaces give the default", "    ", "halvora-quic-v1", nullptr},
      {"empty gives the default", "", "halvora-quic-v1", nullptr},
      {"ascii white space trimmed", "\t my-proto \r\n", "my-proto", nullptr},
      {"U+3000 and U+00A0 trimmed", "\xe3\x80\x80\xc2\xa0my-proto\xc2\xa0\xe3\x80\x80", "my-proto", nullptr},
      {"only Unicode white space gives the default", "\xe2\x80\x83\xe2\x80\xa9", "halvora-quic-v1", nullptr},
      {"inner space kept", " a b ", "a b", nullptr},
      {"exactly 255 bytes after trimming", "  " + max + "\xe3\x80\x80", max, nullptr},
      {"255 bytes of multi-byte characters", std::string(85, '\0'), "", nullptr},  // filled below
      {"256 bytes", max + "b", "", "ALPN exceeds maximum length of 255 UTF-8 bytes"},
      {"invalid UTF-8", "proto\xff", "", "invalid UTF-8 ALPN"},
      {"overlong encoding", "\xc0\xaf", "", "invalid UTF-8 ALPN"},
  };
  // Each row is copied so that the placeholder of 85 zero bytes can be replaced below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.argument == std::string(85, '\0')) {
      c.argument.clear();
      for (int i = 0; i < 85; ++i) c.argument += "\xe2\x82\xac";  // 85 euro signs, 255 bytes
      c.alpn = c.argument;
    }
    auto result = normalize_alpn(c.argument.c_str());
    if (c.refusal == nullptr) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, c.alpn);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(text(result.error()), c.refusal);
    }
  }
}

TEST(AlpnTest, NullGivesTheDefault) {
  auto result = normalize_alpn(nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "halvora-quic-v1");
  EXPECT_EQ(result->size(), 15u);
}

TEST(AlpnTest, WireNameFitsGnutlsAndKeepsIdentifiersApart) {
  EXPECT_EQ(alpn_on_the_wire("halvora-quic-v1"), "halvora-quic-v1");
  const std::string at_limit(31, 'a');
  EXPECT_EQ(alpn_on_the_wire(at_limit), at_limit);
  // Both are 41 bytes and differ only in the last, so plain truncation to 31 bytes would make them
  // equal.
  const std::string longer = std::string(40, 'a') + "x", other = std::string(40, 'a') + "y";
  const std::string wire = alpn_on_the_wire(longer);
  EXPECT_EQ(wire.size(), 31u);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0xffu);  // never the start of a valid identifier
  EXPECT_EQ(alpn_on_the_wire(longer), wire);
  EXPECT_NE(alpn_on_the_wire(other), wire);
  // Length alone must also change the result, even just past the 31-byte limit.
  EXPECT_NE(alpn_on_the_wire(std::string(32, 'a')), alpn_on_the_wire(std::string(33, 'a')));
}

}  // namespace
}  // namespace hq::transport

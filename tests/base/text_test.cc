/*
 * Checks the text helpers on raw bytes: UTF-8 validation, the White_Space test, trimming, and
 * lossy decoding. Each table row carries a name that is printed on failure. The inputs are written
 * as escaped bytes, because many of them are not valid text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace hq {
namespace {

TEST(TextTest, Utf8Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The rows sit on the limits of UTF-8. F4 8F BF BF is U+10FFFF, the last code point, and F4 90
  // 80 80 would be the next one. C0 AF spells U+002F in two bytes where one is enough.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "halvora-quic-v1", true},
      {"two, three and four byte forms", "\xc3\xa9\xe3\x80\x80\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three byte form", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead byte", "\xf5\x80\x80\x80", false},
      {"truncated at end", "ab\xe3\x80", false},
      {"FF byte", "\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
}

TEST(TextTest, TrimsEveryUnicodeWhiteSpaceCharacter) {
  const char32_t all[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                          0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  // The cast makes the stream print the code point as a hexadecimal number.
  for (char32_t c : all) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // Look-alikes that are not White_Space.
  for (char32_t c : {0x00, 0x1f, 0x180e, 0x200b, 0x2060, 0xfeff}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TextTest, TrimTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows it: in
  // "\x80abc" the letters a, b and c would become part of the escape.
  const Case cases[] = {
      {"nothing to trim", "abc", "abc"},
      {"ascii spaces and tabs", " \t abc \n", "abc"},
      {"ideographic space U+3000",
       "\xe3\x80\x80"
       "abc"
       "\xe3\x80\x80",
       "abc"},
      {"no-break space U+00A0 and NEL U+0085",
       "\xc2\xa0\xc2\x85"
       "abc"
       "\xc2\xa0",
       "abc"},
      {"inner white space kept", " a b ", "a b"},
      {"only white space", " \xe2\x80\xa8\t", ""},
      {"zero width space is not trimmed",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.name;
  }
}

TEST(TextTest, LossyDecodingReplacesMaximalSubparts) {
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Bytes that begin a valid sequence are replaced together, so the truncated F0 9F 98 gives one
  // replacement. In F4 90 80 80 the second byte is already out of range after F4, so each of the
  // four bytes gets its own. In E2 E2 82 AC only the first E2 is replaced, since the second starts
  // a complete character.
  const Case cases[] = {
      {"valid text unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"one bad byte",
       "a\xff"
       "b",
       "a" + r + "b"},
      {"truncated three byte sequence is one subpart",
       "\xe2\x82"
       "a",
       r + "a"},
      {"truncated at the end", "a\xf0\x9f\x98", "a" + r},
      // Unicode 3-8 style example: each byte of an overlong or surrogate
      // form is its own subpart, since no well-formed sequence starts so.
      {"overlong C0 AF", "\xc0\xaf", r + r},
      {"surrogate ED A0 80", "\xed\xa0\x80", r + r + r},
      {"F4 90 above range", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead followed by a lead", "\xe2\xe2\x82\xac", r + "\xe2\x82\xac"},
      {"lone continuation bytes", "\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace hq

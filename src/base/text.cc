#include "base/text.h"

#include <cstddef>
#include <cstdint>

namespace hq {
namespace {

// One step of a UTF-8 decoder. `length` is always at least 1: for an
// ill-formed sequence it covers the maximal subpart (the longest prefix of a
// well-formed sequence), so the caller resumes at the first byte that could
// not belong to it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

Decoded decode_one(std::string_view bytes, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need;
  char32_t code_point;
  // The range of the second byte narrows for E0, ED, F0 and F4 so that
  // overlong forms, surrogates and values above U+10FFFF are ill-formed at
  // the earliest byte (Unicode Table 3-7).
  std::uint8_t low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    code_point = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {0, 1, false};  // a continuation byte, C0, C1 or F5..FF
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + length >= bytes.size()) return {0, length, false};
    const std::uint8_t next = byte(pos + length);
    if (next < low || next > high) return {0, length, false};
    code_point = (code_point << 6) | (next & 0x3f);
    ++length;
    low = 0x80;
    high = 0xbf;
  }
  return {code_point, length, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  // Unicode PropList.txt, White_Space.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view utf8) noexcept {
  std::size_t begin = utf8.size();  // start of the first non-space character
  std::size_t end = 0;              // end of the last non-space character
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Decoded d = decode_one(utf8, pos);
    if (!d.valid || !is_unicode_white_space(d.code_point)) {
      if (begin == utf8.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin >= end) return {};
  return utf8.substr(begin, end - begin);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace hq

// UTF-8 rules shared by every text argument and every text the library
// produces: validation, trimming of Unicode White_Space, and lossy decoding
// of peer-supplied bytes.
#pragma once

#include <string>
#include <string_view>

namespace hq {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Whether `code_point` has the Unicode White_Space property (all 25 of them,
// not only the ASCII ones).
bool is_unicode_white_space(char32_t code_point) noexcept;

// `utf8` without leading and trailing White_Space characters. Precondition:
// is_valid_utf8(utf8).
std::string_view trim_unicode_white_space(std::string_view utf8) noexcept;

// `bytes` as UTF-8, with each maximal ill-formed subpart replaced by U+FFFD
// (the Unicode "substitution of maximal subparts" practice).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace hq

// The host's NUL-terminated UTF-8 text arguments.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace hq::ffi {

// The text without surrounding Unicode white space, or nothing when its
// bytes are not valid UTF-8. Precondition: text is not null.
inline std::optional<std::string_view> trimmed_utf8(const char* text) {
  const std::string_view bytes(text, std::strlen(text));
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return trim_unicode_white_space(bytes);
}

}  // namespace hq::ffi

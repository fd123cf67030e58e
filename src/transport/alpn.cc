#include "transport/alpn.h"

#include <gnutls/crypto.h>

#include <array>

#include "base/text.h"

namespace hq::transport {

std::string_view text(AlpnRefusal refusal) noexcept {
  switch (refusal) {
    case AlpnRefusal::InvalidUtf8:
      return "invalid UTF-8 ALPN";
    case AlpnRefusal::TooLong:
      return "ALPN exceeds maximum length of 255 UTF-8 bytes";
  }
  return "invalid ALPN";
}

std::string alpn_on_the_wire(std::string_view identifier) {
  if (identifier.size() <= kMaxWireAlpnSize) return std::string(identifier);
  std::array<unsigned char, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, identifier.data(), identifier.size(), digest.data());
  std::string name(1, '\xff');
  name.append(reinterpret_cast<const char*>(digest.data()), kMaxWireAlpnSize - 1);
  return name;
}

Result<std::string, AlpnRefusal> normalize_alpn(const char* argument) {
  if (argument == nullptr) return std::string(kDefaultAlpn);
  const std::string_view raw(argument);
  if (!is_valid_utf8(raw)) return AlpnRefusal::InvalidUtf8;
  const std::string_view trimmed = trim_unicode_white_space(raw);
  if (trimmed.empty()) return std::string(kDefaultAlpn);
  if (trimmed.size() > kMaxAlpnSize) return AlpnRefusal::TooLong;
  return std::string(trimmed);
}

}  // namespace hq::transport

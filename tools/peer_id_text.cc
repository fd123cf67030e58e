#include "peer_id_text.h"

#include "cli_error.h"

namespace hq_tool {

namespace {

int hex_value(char c, HexCase letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == HexCase::kEither && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<PeerId> parse_hex32(std::string_view text, HexCase letters) {
  PeerId bytes{};
  if (text.size() != bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(text[2 * i], letters);
    int low = hex_value(text[2 * i + 1], letters);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

PeerId parse_peer_id_argument(std::string_view option, std::string_view text) {
  std::optional<PeerId> peer_id = parse_hex32(text, HexCase::kEither);
  if (!peer_id) {
    throw usage_error("bad peer id '" + std::string(text) + "' for " + std::string(option) +
                      ": expected 64 hex digits");
  }
  return *peer_id;
}

}  // namespace hq_tool

#include "identity/peer_id.h"

namespace hq {

std::string to_string(const PeerId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "PeerId(";
  for (std::size_t i = 0; i < 8; ++i) {
    text.push_back(kHex[id.bytes[i] >> 4]);
    text.push_back(kHex[id.bytes[i] & 0x0f]);
  }
  text.push_back(')');
  return text;
}

}  // namespace hq

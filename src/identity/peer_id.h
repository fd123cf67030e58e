// PeerId: the SHA-256 digest of a peer's 44-byte Ed25519 SPKI DER. It names
// a peer everywhere (trust policies, allow-lists, connection events). Two
// values are equal when all 32 bytes are; there is deliberately no ordering
// and no parser for a textual form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace hq {

struct PeerId {
  static constexpr std::size_t kSize = 32;

  std::array<std::uint8_t, kSize> bytes{};

  static PeerId from_bytes(std::span<const std::uint8_t, kSize> raw) {
    PeerId id;
    std::memcpy(id.bytes.data(), raw.data(), kSize);
    return id;
  }

  friend bool operator==(const PeerId&, const PeerId&) = default;
};

// Diagnostic rendering: "PeerId(" + the first 16 of the 64 lower-case hex
// digits + ")".
std::string to_string(const PeerId& id);

}  // namespace hq

template <>
struct std::hash<hq::PeerId> {
  std::size_t operator()(const hq::PeerId& id) const noexcept {
    // A SHA-256 digest is already uniformly distributed, and peers cannot
    // insert into an allow-list, so its leading bytes are a sound hash.
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

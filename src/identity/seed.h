// A 32-byte Ed25519 seed (the RFC 8032 private key). Seeds are secret: every
// Seed wipes its bytes when it goes away, so temporary copies made by value
// do not linger in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "identity/secure_wipe.h"

namespace hq {

class Seed {
 public:
  static constexpr std::size_t kSize = 32;

  Seed() = default;
  explicit Seed(std::span<const std::uint8_t, kSize> bytes) {
    for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
  }
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;
  ~Seed() { wipe(); }

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() noexcept { return bytes_; }
  void wipe() noexcept { secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace hq

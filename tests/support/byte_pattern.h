// Test bytes whose value depends on where they sit in a stream, so a lost,
// doubled, reordered or misplaced piece shows. `salt` gives each stream of a
// test its own bytes; the period is 2^35 bytes, beyond any transfer here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hq::testing {

inline std::uint8_t pattern_byte(std::uint64_t offset, std::uint64_t salt = 0) {
  const std::uint64_t at = offset + salt * 0x9e3779b97f4a7c15ull;
  return static_cast<std::uint8_t>((at * 31 + 7) ^ (at >> 11) ^ (at >> 19) ^ (at >> 27));
}

inline void fill_pattern(std::span<std::uint8_t> out, std::uint64_t offset, std::uint64_t salt = 0) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(offset + i, salt);
}

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t salt = 0, std::uint64_t offset = 0) {
  std::vector<std::uint8_t> bytes(size);
  fill_pattern(bytes, offset, salt);
  return bytes;
}

// A running 64-bit FNV-1a checksum, to compare a whole transfer without
// keeping it: fold what arrives into kChecksumStart, compare with
// pattern_checksum of what was sent.
inline constexpr std::uint64_t kChecksumStart = 14695981039346656037ull;

inline std::uint64_t checksum_fold(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

inline std::uint64_t pattern_checksum(std::uint64_t total, std::uint64_t salt = 0) {
  std::uint64_t hash = kChecksumStart;
  for (std::uint64_t i = 0; i < total; ++i) hash = (hash ^ pattern_byte(i, salt)) * 1099511628211ull;
  return hash;
}

}  // namespace hq::testing

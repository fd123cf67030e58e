// The operating system's cryptographically secure random generator. The
// implementation is chosen by the build: getrandom(2) on Linux,
// BCryptGenRandom with an RtlGenRandom fallback on Windows.
#pragma once

#include <cstdint>
#include <span>

namespace hq {

// Fills all of `out`. Returns false when the system generator failed; the
// buffer's contents are then unspecified (the caller wipes it).
[[nodiscard]] bool fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace hq

// Overwrites secret bytes (seeds, key material) with zeros in a way the
// optimiser may not remove, even when the memory is freed right after.
#pragma once

#include <cstddef>

namespace hq {

void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace hq

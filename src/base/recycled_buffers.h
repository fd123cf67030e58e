// Byte buffers of one size passed between threads and used again instead of
// freed. Received stream data is filled into them on a worker and released
// by the host's poll on another thread; with plain malloc and free every
// burst of a transfer had the allocator hand pages back and fault them in
// again, which cost a receiving worker about a fifth of its time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hq::base {

inline constexpr std::size_t kRecycledBufferSize = 16384;
// 4 MiB at most stay cached: enough for the stream windows of a few busy
// connections, small beside what they buffer anyway.
inline constexpr std::size_t kMaxRecycledBuffers = 256;

// An empty buffer whose capacity is exactly kRecycledBufferSize.
std::vector<std::uint8_t> take_recycled_buffer();

// Keeps a buffer of exactly that capacity for the next taker while fewer
// than kMaxRecycledBuffers wait; frees it otherwise. Any other buffer is
// freed.
void recycle_buffer(std::vector<std::uint8_t> buffer) noexcept;

// How many buffers wait for a taker now.
std::size_t recycled_buffers_cached();

}  // namespace hq::base

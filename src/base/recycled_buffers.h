// Byte buffers of two sizes passed between threads and used again instead
// of freed. Received stream data and datagrams are filled into them on a
// worker and released by the host's poll on another thread; with plain
// malloc and free every burst of a transfer had the allocator hand pages
// back and fault them in again, which cost a receiving worker about a fifth
// of its time, and every datagram had the two threads contend for the
// allocator's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hq::base {

inline constexpr std::size_t kRecycledBufferSize = 16384;
// 4 MiB at most stay cached: enough for the stream windows of a few busy
// connections, small beside what they buffer anyway.
inline constexpr std::size_t kMaxRecycledBuffers = 256;

// Room for any datagram a 1452-byte packet can carry.
inline constexpr std::size_t kSmallRecycledBufferSize = 2048;
// 1 MiB at most stays cached: the datagrams of a burst across connections.
inline constexpr std::size_t kMaxSmallRecycledBuffers = 512;

// An empty buffer whose capacity is exactly kRecycledBufferSize.
std::vector<std::uint8_t> take_recycled_buffer();
// An empty buffer whose capacity is exactly kSmallRecycledBufferSize.
std::vector<std::uint8_t> take_small_recycled_buffer();

// Keeps a buffer of exactly one of the two capacities for the next taker
// while fewer than that size's maximum wait; frees it otherwise. Any other
// buffer is freed.
void recycle_buffer(std::vector<std::uint8_t> buffer) noexcept;

// How many buffers of each size wait for a taker now.
std::size_t recycled_buffers_cached();
std::size_t small_recycled_buffers_cached();

}  // namespace hq::base

#include "base/recycled_buffers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hq::base {
namespace {

TEST(RecycledBuffers, AReleasedBufferComesBackEmptyWithItsCapacity) {
  std::vector<std::uint8_t> buffer = take_recycled_buffer();
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(buffer.capacity(), kRecycledBufferSize);
  buffer.assign(kRecycledBufferSize, 0xab);
  const std::uint8_t* storage = buffer.data();
  // Released on another thread, as the host's poll does.
  std::thread([b = std::move(buffer)]() mutable { recycle_buffer(std::move(b)); }).join();
  std::vector<std::uint8_t> again = take_recycled_buffer();
  EXPECT_EQ(again.data(), storage);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.capacity(), kRecycledBufferSize);
}

TEST(RecycledBuffers, BuffersOfOtherCapacitiesAreNotKept) {
  for (std::size_t capacity : {std::size_t{0}, kRecycledBufferSize - 1, kRecycledBufferSize * 2}) {
    std::vector<std::uint8_t> other;
    other.reserve(capacity);
    recycle_buffer(std::move(other));
    std::vector<std::uint8_t> taken = take_recycled_buffer();
    EXPECT_EQ(taken.capacity(), kRecycledBufferSize) << capacity;
  }
}

TEST(RecycledBuffers, TheCacheIsBounded) {
  std::vector<std::vector<std::uint8_t>> buffers;
  for (std::size_t i = 0; i < kMaxRecycledBuffers + 100; ++i) buffers.push_back(take_recycled_buffer());
  for (auto& b : buffers) recycle_buffer(std::move(b));
  EXPECT_EQ(recycled_buffers_cached(), kMaxRecycledBuffers);
  for (std::size_t i = 0; i < kMaxRecycledBuffers; ++i) buffers[i] = take_recycled_buffer();
  EXPECT_EQ(recycled_buffers_cached(), 0u);
}

}  // namespace
}  // namespace hq::base

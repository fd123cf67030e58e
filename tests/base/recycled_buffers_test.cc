/*
 * Tests two caches of byte buffers, one per size, that hand released storage out again. Each cache
 * accepts only buffers of its exact capacity and holds a bounded number of them. The caches are
 * shared between threads and outlive a single test, so the tests compare the counts only after
 * filling or draining a cache themselves.
 */
#include "base/recycled_buffers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hq::base {
namespace {

struct BufferSize {
  const char* name;
  // Function pointers let one test body run against both caches.
  std::vector<std::uint8_t> (*take)();
  std::size_t (*cached)();
  std::size_t capacity;
  std::size_t max_cached;
};

const BufferSize kSizes[] = {
    {"stream", take_recycled_buffer, recycled_buffers_cached, kRecycledBufferSize, kMaxRecycledBuffers},
    {"datagram", take_small_recycled_buffer, small_recycled_buffers_cached, kSmallRecycledBufferSize,
     kMaxSmallRecycledBuffers},
};

TEST(RecycledBuffers, AReleasedBufferComesBackEmptyWithItsCapacity) {
  for (const BufferSize& size : kSizes) {
    std::vector<std::uint8_t> buffer = size.take();
    EXPECT_TRUE(buffer.empty()) << size.name;
    ASSERT_EQ(buffer.capacity(), size.capacity) << size.name;
    // Filling up to the capacity does not reallocate, and moving a vector keeps its storage, so
    // the address noted below can identify the buffer when it returns.
    buffer.assign(size.capacity, 0xab);
    const std::uint8_t* storage = buffer.data();
    // Released on another thread, as the host's poll does.
    std::thread([b = std::move(buffer)]() mutable { recycle_buffer(std::move(b)); }).join();
    std::vector<std::uint8_t> again = size.take();
    EXPECT_EQ(again.data(), storage) << size.name;
    EXPECT_TRUE(again.empty()) << size.name;
    EXPECT_EQ(again.capacity(), size.capacity) << size.name;
  }
}

TEST(RecycledBuffers, BuffersOfOtherCapacitiesAreNotKept) {
  // The capacities lie one beside the accepted sizes, at zero and at double the larger size. A
  // cache that tested for "at least" instead of "equal" would keep some of them.
  for (std::size_t capacity : {std::size_t{0}, kSmallRecycledBufferSize - 1, kSmallRecycledBufferSize + 1,
                               kRecycledBufferSize - 1, kRecycledBufferSize * 2}) {
    std::vector<std::uint8_t> other;
    other.reserve(capacity);
    recycle_buffer(std::move(other));
    EXPECT_EQ(take_recycled_buffer().capacity(), kRecycledBufferSize) << capacity;
    EXPECT_EQ(take_small_recycled_buffer().capacity(), kSmallRecycledBufferSize) << capacity;
  }
}

TEST(RecycledBuffers, EachCacheIsBoundedOnItsOwn) {
  for (const BufferSize& size : kSizes) {
    std::vector<std::vector<std::uint8_t>> buffers;
    // All buffers are held at once, 100 more than the cache may keep, so releasing them has to
    // overflow the bound.
    for (std::size_t i = 0; i < size.max_cached + 100; ++i) buffers.push_back(size.take());
    for (auto& b : buffers) recycle_buffer(std::move(b));
    EXPECT_EQ(size.cached(), size.max_cached) << size.name;
    // Taking exactly as many as were cached must bring the count to zero, which shows that take()
    // draws on the cache first.
    for (std::size_t i = 0; i < size.max_cached; ++i) buffers[i] = size.take();
    EXPECT_EQ(size.cached(), 0u) << size.name;
  }
  EXPECT_EQ(recycled_buffers_cached() + small_recycled_buffers_cached(), 0u);
}

}  // namespace
}  // namespace hq::base

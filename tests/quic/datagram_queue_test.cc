// The datagram queue's bound, its drop of the oldest, and the reuse of the
// buffers handed back to a queue fed by copies.
#include "quic/datagram_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hq::quic {
namespace {

std::vector<std::uint8_t> bytes_of(std::uint8_t tag, std::size_t size) {
  return std::vector<std::uint8_t>(size, tag);
}

TEST(DatagramQueue, CopiesBeyondTheBoundDropTheOldestAndKeepTheOrder) {
  DatagramQueue queue(3000);
  for (std::uint8_t tag = 1; tag <= 3; ++tag) EXPECT_EQ(queue.push_copy(bytes_of(tag, 1000)), 0u);
  EXPECT_EQ(queue.bytes(), 3000u);
  // 1500 more bytes push out the two oldest.
  EXPECT_EQ(queue.push_copy(bytes_of(4, 1500)), 2u);
  EXPECT_EQ(queue.bytes(), 2500u);
  EXPECT_EQ(queue.pop(), bytes_of(3, 1000));
  EXPECT_EQ(queue.pop(), bytes_of(4, 1500));
  EXPECT_FALSE(queue.pop());
  // Larger than the whole bound: dropped itself, the queue untouched.
  EXPECT_EQ(queue.push_copy(bytes_of(5, 10)), 0u);
  EXPECT_EQ(queue.push_copy(bytes_of(6, 3001)), 1u);
  EXPECT_EQ(queue.size(), 1u);
  // Empty datagrams are datagrams too.
  EXPECT_EQ(queue.push_copy({}), 0u);
  EXPECT_EQ(queue.size(), 2u);
}

TEST(DatagramQueue, EmptyAndTinyDatagramsAreBoundedToo) {
  // A peer or host sending nothing but empty datagrams must not grow the
  // queue without end: each counts as kEntryCharge bytes.
  constexpr std::size_t kBound = 65536;
  constexpr std::size_t kFit = kBound / DatagramQueue::kEntryCharge;
  for (bool copies : {false, true}) {
    DatagramQueue queue(kBound);
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < 10 * kFit; ++i)
      dropped += copies ? queue.push_copy({}) : queue.push(std::vector<std::uint8_t>(1, 7));
    EXPECT_EQ(queue.size(), kFit) << copies;
    EXPECT_EQ(dropped, 9 * kFit) << copies;
    EXPECT_EQ(queue.bytes(), kBound) << copies;
    while (queue.pop()) {
    }
    EXPECT_EQ(queue.bytes(), 0u) << copies;
  }
}

TEST(DatagramQueue, CopiesGoIntoBuffersHandedBackOrDroppedUpToTheLimit) {
  DatagramQueue queue(1 << 20);
  queue.push_copy(bytes_of(1, 1000));
  auto sent = queue.pop();
  ASSERT_TRUE(sent);
  const std::uint8_t* storage = sent->data();
  queue.give_back(std::move(*sent));
  EXPECT_EQ(queue.spares(), 1u);
  queue.push_copy(bytes_of(2, 800));
  EXPECT_EQ(queue.spares(), 0u);
  auto again = queue.pop();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), storage);
  EXPECT_EQ(*again, bytes_of(2, 800));

  for (std::size_t i = 0; i < DatagramQueue::kMaxSpares + 10; ++i) queue.give_back(bytes_of(3, 100));
  EXPECT_EQ(queue.spares(), DatagramQueue::kMaxSpares);
  queue.clear();
  EXPECT_EQ(queue.spares(), 0u);

  // A dropped datagram's buffer takes the copy that pushed it out.
  DatagramQueue small(1000);
  small.push_copy(bytes_of(4, 1000));
  auto oldest = small.pop();
  ASSERT_TRUE(oldest);
  const std::uint8_t* dropped_storage = oldest->data();
  small.push(std::move(*oldest));
  EXPECT_EQ(small.push_copy(bytes_of(5, 1000)), 1u);
  auto newest = small.pop();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->data(), dropped_storage);
  EXPECT_EQ(*newest, bytes_of(5, 1000));
}

}  // namespace
}  // namespace hq::quic

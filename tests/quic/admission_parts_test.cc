// The small parts behind an endpoint's defences against strangers: the
// reset rate's token bucket, the greased version, the table of peers'
// reset tokens and the half-open count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "quic/half_open_limits.h"
#include "quic/reserved_version.h"
#include "quic/reset_token_table.h"
#include "quic/token_bucket.h"

namespace hq::quic {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(TokenBucket, NoMoreThanBurstPlusRateInAnySecond) {
  TokenBucket bucket(900, 100);
  std::uint64_t taken = 0;
  // A trigger every 10 us for three seconds.
  std::uint64_t in_last_second = 0;
  std::vector<std::uint64_t> times;
  for (std::uint64_t t = 0; t < 3 * kSecond; t += 10'000) {
    if (bucket.take(t)) {
      ++taken;
      times.push_back(t);
    }
  }
  EXPECT_GE(taken, 100u + 2 * 900);
  EXPECT_LE(taken, 100u + 3 * 900 + 1);
  // Sliding one-second windows.
  std::size_t lo = 0;
  for (std::size_t hi = 0; hi < times.size(); ++hi) {
    while (times[hi] - times[lo] >= kSecond) ++lo;
    in_last_second = std::max<std::uint64_t>(in_last_second, hi - lo + 1);
  }
  EXPECT_LE(in_last_second, 1000u);
}

TEST(TokenBucket, RefillsAfterQuietAndSurvivesAClockThatStandsStill) {
  TokenBucket bucket(900, 100);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(bucket.take(5));
  EXPECT_FALSE(bucket.take(5));
  EXPECT_FALSE(bucket.take(4));  // earlier than before: nothing gained
  EXPECT_TRUE(bucket.take(5 + kSecond / 900 + 1));
  int after_long = 0;
  while (bucket.take(1000 * kSecond)) ++after_long;
  EXPECT_EQ(after_long, 100);
}

TEST(ReservedVersion, FollowsThePatternAndAvoidsTheClients) {
  std::mt19937 rng(1);
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t r = rng();
    const std::uint32_t v = reserved_version(r, 1);
    EXPECT_TRUE(is_reserved_version(v));
  }
  // Every draw that would equal the client's version is moved off it.
  for (std::uint32_t client : {0x0a0a0a0au, 0x1a2a3a4au, 0xfafafafau}) {
    EXPECT_NE(reserved_version(client, client), client);
    EXPECT_TRUE(is_reserved_version(reserved_version(client, client)));
  }
}

TEST(ResetTokenTable, FindsByTheLast16BytesAndKeepsTheFirstOwner) {
  ResetTokenTable table(1, 2);
  auto* a = reinterpret_cast<Connection*>(0x1000);
  auto* b = reinterpret_cast<Connection*>(0x2000);
  ResetToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i + 1);
  table.add(t, a);
  table.add(t, b);  // a peer that reuses a token across connections
  std::vector<std::uint8_t> datagram(40, 0x55);
  std::memcpy(datagram.data() + datagram.size() - t.size(), t.data(), t.size());
  EXPECT_EQ(table.find(datagram.data(), datagram.size()), a);
  EXPECT_EQ(table.find(datagram.data(), datagram.size() - 1), nullptr);
  EXPECT_EQ(table.find(datagram.data(), 10), nullptr);
  table.remove(t, b);  // not b's
  EXPECT_EQ(table.find(datagram.data(), datagram.size()), a);
  table.remove(t, a);
  EXPECT_EQ(table.find(datagram.data(), datagram.size()), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

TEST(HalfOpenTable, CountsBySourceAddressNotPort) {
  auto table = std::make_shared<HalfOpenTable>();
  const auto a1 = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 1000);
  const auto a2 = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 2000);
  const auto mapped = asio::ip::udp::endpoint(asio::ip::make_address("::ffff:127.0.0.2"), 3000);
  const auto v6a = asio::ip::udp::endpoint(asio::ip::make_address("2001:db8:1:2::1"), 1);
  const auto v6b = asio::ip::udp::endpoint(asio::ip::make_address("2001:db8:1:2::ffff"), 1);
  std::vector<HalfOpenSlot> slots;
  for (const auto& e : {a1, a2, mapped, v6a, v6b}) slots.emplace_back(table, SourceKey::of(e));
  EXPECT_EQ(table->total(), 5u);
  EXPECT_EQ(table->from(SourceKey::of(a1)), 3u);
  EXPECT_EQ(table->from(SourceKey::of(v6a)), 2u);  // one /64
  slots[0].release();
  slots[0].release();  // once only
  EXPECT_EQ(table->total(), 4u);
  HalfOpenSlot moved = std::move(slots[1]);
  slots.clear();
  EXPECT_EQ(table->total(), 1u);
  moved.release();
  EXPECT_EQ(table->total(), 0u);
  EXPECT_EQ(table->sources(), 0u);
}

}  // namespace
}  // namespace hq::quic

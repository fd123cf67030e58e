// Stateless reset lengths: always smaller than the packet answered, never
// below what ngtcp2 recognises, one byte shorter for small packets, and
// random enough that two endpoints answering each other's resets stop
// within a few exchanges.
#include "quic/stateless_reset_length.h"

#include <gtest/gtest.h>

#include <random>

namespace hq::quic {
namespace {

TEST(StatelessResetLength, IsShorterThanThePacketAndNeverTooShortToRecognise) {
  std::mt19937 random(7);
  for (std::size_t trigger = 0; trigger <= 1500; ++trigger) {
    for (int draw = 0; draw < 50; ++draw) {
      const std::size_t len = stateless_reset_length(trigger, static_cast<std::uint32_t>(random()));
      if (trigger <= kMinStatelessResetLength) {
        EXPECT_EQ(len, 0u) << trigger;
        continue;
      }
      EXPECT_LT(len, trigger);
      EXPECT_GE(len, kMinStatelessResetLength);
      EXPECT_LE(len, kMaxStatelessResetLength);
      if (trigger <= kStatelessResetFloor + 2) {
        EXPECT_EQ(len, trigger - 1) << trigger;
      } else {
        EXPECT_GE(len, kStatelessResetFloor) << trigger;
      }
    }
  }
}

TEST(StatelessResetLength, TwoEndpointsAnsweringEachOthersResetsStopWithinAFewHops) {
  // Each reset is taken for a packet of a forgotten connection and answered
  // with a reset of its own, until one is too small to answer. Shrinking by
  // a byte or two a hop, a 1200-byte packet would bounce hundreds of times.
  std::mt19937 random(11);
  constexpr int kLoops = 1000;
  int total = 0, longest = 0;
  for (int loop = 0; loop < kLoops; ++loop) {
    int hops = 0;
    for (std::size_t len = 1200;
         (len = stateless_reset_length(len, static_cast<std::uint32_t>(random()))) != 0;)
      ++hops;
    total += hops;
    longest = std::max(longest, hops);
  }
  // Below 43 bytes each hop is one byte shorter: about twenty hops there.
  EXPECT_LT(total / kLoops, 32);
  EXPECT_LT(longest, 48);
}

}  // namespace
}  // namespace hq::quic

// Held-back MAX_STREAMS credit: never more than the limit open at once, at
// most an eighth of it held back, nothing held back from a peer that is
// running short, and all of it handed back when asked.
#include "quic/stream_credit.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace hq::quic {
namespace {

// The peer's side: how far it may open, and what it has open.
struct PeerModel {
  explicit PeerModel(std::uint64_t limit) : credit(limit), granted(limit) {}
  StreamCredit credit;
  std::uint64_t granted;
  std::uint64_t next = 0;
  std::deque<std::uint64_t> open;
  std::uint64_t freed = 0;
  int updates = 0;

  bool can_open() const { return next < granted; }
  void open_one() {
    credit.opened(next);
    open.push_back(next++);
  }
  void grant(std::uint64_t n) {
    granted += n;
    if (n > 0) ++updates;
  }
  void free_oldest() {
    open.pop_front();
    ++freed;
    grant(credit.freed());
  }
};

TEST(StreamCredit, SequentialStreamsGetTheirCreditBackInBatches) {
  PeerModel peer(256);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(peer.can_open()) << "stream " << i;
    peer.open_one();
    peer.free_oldest();
  }
  // One MAX_STREAMS per 32 streams instead of one per stream.
  EXPECT_EQ(peer.updates, 1000 / 32);
  EXPECT_EQ(peer.credit.held(), 1000u % 32);
  peer.grant(peer.credit.take_held());
  EXPECT_EQ(peer.granted, 256u + 1000);
  EXPECT_EQ(peer.credit.held(), 0u);
  EXPECT_EQ(peer.credit.take_held(), 0u);
}

TEST(StreamCredit, APeerThatUsedUpItsLimitGetsEachEndedStreamBackAtOnce) {
  for (std::uint64_t limit : {1u, 2u, 8u, 256u}) {
    PeerModel peer(limit);
    while (peer.can_open()) peer.open_one();
    ASSERT_EQ(peer.open.size(), limit);
    for (int round = 0; round < 10; ++round) {
      peer.free_oldest();
      ASSERT_TRUE(peer.can_open()) << "limit " << limit << ", round " << round;
      peer.open_one();
      ASSERT_FALSE(peer.can_open());
    }
  }
}

TEST(StreamCredit, HoldsBackAtMostAnEighthAndNeverGrantsBeyondTheLimit) {
  std::mt19937 random(11);
  PeerModel peer(256);
  for (int step = 0; step < 50000; ++step) {
    // Phases of opening many and of ending many; now and then the held
    // credit is due.
    const bool fill = (step / 700) % 2 == 0;
    if (random() % 97 == 0) peer.grant(peer.credit.take_held());
    if (peer.can_open() && (peer.open.empty() || random() % 4 < (fill ? 3u : 1u))) {
      peer.open_one();
    } else if (!peer.open.empty()) {
      peer.free_oldest();
    }
    ASSERT_LE(peer.granted, 256 + peer.freed);
    ASSERT_EQ(peer.granted + peer.credit.held(), 256 + peer.freed);
    ASSERT_LT(peer.credit.held(), 256u / 8);
  }
}

}  // namespace
}  // namespace hq::quic

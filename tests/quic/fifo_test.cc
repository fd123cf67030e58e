// The engine's FIFO against std::deque over a long mix of pushes and pops,
// through its compactions and releases.
#include "quic/fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace hq::quic {
namespace {

TEST(Fifo, KeepsOrderAndIndexesLikeADequeThroughCompactions) {
  Fifo<int> fifo;
  std::deque<int> model;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Phases that grow the queue to a few hundred and drain it again.
    const bool grow = (step / 500) % 2 == 0;
    if (model.empty() || random() % 4 < (grow ? 3u : 1u)) {
      fifo.push_back(next);
      model.push_back(next);
      ++next;
    } else {
      fifo.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(fifo.size(), model.size());
    ASSERT_EQ(fifo.empty(), model.empty());
    if (model.empty()) continue;
    ASSERT_EQ(fifo.front(), model.front());
    ASSERT_EQ(fifo.back(), model.back());
    const std::size_t i = random() % model.size();
    ASSERT_EQ(fifo[i], model[i]);
  }
}

TEST(Fifo, APopReleasesWhatTheElementHeld) {
  Fifo<std::shared_ptr<int>> fifo;
  auto held = std::make_shared<int>(1);
  fifo.push_back(held);
  fifo.push_back(std::make_shared<int>(2));
  EXPECT_EQ(held.use_count(), 2);
  fifo.pop_front();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*fifo.front(), 2);
  fifo.push_back(held);
  fifo.clear();
  EXPECT_TRUE(fifo.empty());
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace hq::quic

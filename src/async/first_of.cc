#include "async/first_of.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace hq::async::detail {

void choose_launch_order(BranchOrder order, std::span<std::size_t> launch) {
  std::iota(launch.begin(), launch.end(), std::size_t{0});
  if (order == BranchOrder::Fixed) return;
  // Fairness, not secrecy: a cheap generator per thread, seeded once.
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::shuffle(launch.begin(), launch.end(), generator);
}

}  // namespace hq::async::detail

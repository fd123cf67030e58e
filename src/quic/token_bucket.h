// A token bucket: at most `burst` events at once and `rate` a second on
// average, so that in any one-second window no more than burst + rate pass.
#pragma once

#include <algorithm>
#include <cstdint>

namespace hq::quic {

class TokenBucket {
 public:
  // `now` in nanoseconds of any monotonic clock; the bucket starts full.
  TokenBucket(std::uint64_t rate_per_second, std::uint64_t burst)
      : rate_(rate_per_second), burst_(burst), tokens_(burst * kScale) {}

  // Takes one token if there is one.
  bool take(std::uint64_t now_ns) {
    refill(now_ns);
    if (tokens_ < kScale) return false;
    tokens_ -= kScale;
    return true;
  }

 private:
  // Tokens are counted in billionths, so that a refill after a short gap
  // loses nothing to rounding.
  static constexpr std::uint64_t kScale = 1'000'000'000;

  void refill(std::uint64_t now_ns) {
    if (!started_) {
      started_ = true;
      last_ns_ = now_ns;
      return;
    }
    if (now_ns <= last_ns_) return;
    // A long gap fills the bucket anyway; capping it keeps the product
    // below overflow.
    const std::uint64_t gap = std::min<std::uint64_t>(now_ns - last_ns_, 10'000'000'000);
    last_ns_ = now_ns;
    tokens_ = std::min(burst_ * kScale, tokens_ + gap * rate_);
  }

  std::uint64_t rate_;
  std::uint64_t burst_;
  std::uint64_t tokens_;
  std::uint64_t last_ns_ = 0;
  bool started_ = false;
};

}  // namespace hq::quic

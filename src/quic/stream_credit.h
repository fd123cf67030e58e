// MAX_STREAMS credit for the streams of one kind that the peer opens.
// ngtcp2 sends a MAX_STREAMS frame for every extension, so handing streams
// back one at a time costs a packet, and the peer's acknowledgement of it,
// per stream. Ended streams are held back instead and handed back together,
// with data that goes out anyway or after a short while, unless the peer is
// running short: then each goes back at once.
#pragma once

#include <algorithm>
#include <cstdint>

namespace hq::quic {

class StreamCredit {
 public:
  explicit StreamCredit(std::uint64_t limit) : limit_(limit), granted_(limit) {}

  // The peer used stream number `index` of this kind (0 for its first):
  // every stream below it counts as opened, as in QUIC.
  void opened(std::uint64_t index) { opened_ = std::max(opened_, index + 1); }

  // One peer stream ended: how many streams to hand back now. The peer may
  // have opened streams it has not sent on yet, which this cannot see, so
  // what is held back has to go out soon in any case (take_held).
  std::uint64_t freed() {
    ++held_;
    const std::uint64_t left = granted_ > opened_ ? granted_ - opened_ : 0;
    if (held_ < std::max<std::uint64_t>(1, limit_ / 8) && left >= limit_ / 2) return 0;
    return take_held();
  }

  std::uint64_t held() const { return held_; }

  // What was held back, to hand back now.
  std::uint64_t take_held() {
    const std::uint64_t grant = held_;
    granted_ += grant;
    held_ = 0;
    return grant;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t granted_;
  std::uint64_t opened_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace hq::quic

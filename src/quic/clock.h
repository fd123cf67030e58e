// ngtcp2 timestamps: nanoseconds on the monotonic clock.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace hq::quic {

using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp to_tstamp(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

inline ngtcp2_tstamp now_tstamp() { return to_tstamp(Clock::now()); }

inline Clock::time_point from_tstamp(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

}  // namespace hq::quic

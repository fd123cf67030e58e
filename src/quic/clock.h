// Time in the engine: ngtcp2 timestamps, nanoseconds on the monotonic
// clock, and the one seam through which the engine reads them.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <memory>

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

// What an endpoint and its connections ask for the time, so that a test can
// move it on instead of waiting. Called on the endpoint's strand.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual ngtcp2_tstamp now() const = 0;
  // The moment on the steady clock (which asio's timers wait on) at which
  // this clock reaches `ts`.
  virtual Clock::time_point steady_at(ngtcp2_tstamp ts) const = 0;

  // The monotonic system clock, the default.
  static std::shared_ptr<const EngineClock> system();
};

}  // namespace hq::quic

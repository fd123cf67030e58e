#include "quic/clock.h"

namespace hq::quic {

namespace {

class SystemClock final : public EngineClock {
 public:
  ngtcp2_tstamp now() const override { return now_tstamp(); }
  Clock::time_point steady_at(ngtcp2_tstamp ts) const override { return from_tstamp(ts); }
};

}  // namespace

std::shared_ptr<const EngineClock> EngineClock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace hq::quic

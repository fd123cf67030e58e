// Where a connection's writing stands: whether the endpoint's next write
// round includes it, and the pacing schedule its sends keep.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace hq::quic {

struct WriteSchedule {
  bool queued = false;                 // in the endpoint's pending list
  bool wrote_after_handshake = false;  // a write ran since the handshake completed
};

struct PacingSchedule {
  std::size_t unpaced_bytes = 0;  // written since ngtcp2 last spaced the sends
  ngtcp2_tstamp paced_until = 0;  // where the schedule stands
};

}  // namespace hq::quic

// What the two halves of a stream task share: how a half ended, and what it
// sees of the signals that cut it short.
#pragma once

#include <cstdint>

namespace hq::runtime {

enum class HalfOutcome {
  Finished = 0,     // finished the sending side, queued the end-of-stream event, or no such half
  PeerAborted = 1,  // the peer reset its sending side or asked ours to stop; carries its code
  Failed = 2,       // the transport reported an error
  Cancelled = 3,    // a local signal ended it, or its event could not be queued
};

struct HalfEnd {
  HalfOutcome outcome = HalfOutcome::Finished;
  std::uint64_t code = 0;  // the peer's code with PeerAborted

  friend bool operator==(const HalfEnd&, const HalfEnd&) = default;
};

// The two signals a half watches, as they stood when it was woken: the
// stream's reset (an abortive close or a teardown) and the half's own stop
// (the driver ending it because the other half is over).
struct HalfSignals {
  bool reset = false;
  bool stop = false;
};

}  // namespace hq::runtime

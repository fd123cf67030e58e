// When a connection on this thread last moved its handshake on: sent a
// flight or read the peer's. The peer's answer then follows after its own
// cryptography, a millisecond or so, and the worker running the endpoint
// stays awake for it instead of paying a wake-up (50-130 us on this kind of
// VM) on every flight of every handshake.
#pragma once

#include "quic/clock.h"

namespace hq::quic {

// Records the moment for the calling thread; connections call it on their
// endpoint's worker.
void note_handshake_step() noexcept;

// The calling thread's last step; the epoch when it had none.
Clock::time_point last_handshake_step() noexcept;

}  // namespace hq::quic

#include "quic/handshake_activity.h"

namespace hq::quic {

namespace {
thread_local Clock::time_point last_step{};
}  // namespace

void note_handshake_step() noexcept { last_step = Clock::now(); }

Clock::time_point last_handshake_step() noexcept { return last_step; }

}  // namespace hq::quic

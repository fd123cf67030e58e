// The signals and ends the two stream-machine tables are written with.
#pragma once

#include "runtime/stream_half.h"

namespace hq::runtime {

inline constexpr HalfSignals kClear{false, false};
inline constexpr HalfSignals kReset{true, false};
inline constexpr HalfSignals kStop{false, true};
inline constexpr HalfSignals kBoth{true, true};

inline constexpr HalfEnd kFinished{HalfOutcome::Finished, 0};
inline constexpr HalfEnd kCancelled{HalfOutcome::Cancelled, 0};
inline constexpr HalfEnd kFailed{HalfOutcome::Failed, 0};

}  // namespace hq::runtime

#include "runtime/stream_reader_machine.h"

#include <optional>

namespace hq::runtime {

namespace {

using Kind = ReaderInput::Kind;

ReaderStep ending(ReaderAction action, HalfEnd end) {
  return ReaderStep{action, ReaderState{ReaderPhase::Done}, end};
}

ReaderStep cancelled_by(ReaderAction action) { return ending(action, HalfEnd{HalfOutcome::Cancelled, 0}); }

// Signals first: on every input the reader looks at reset, then stop, before
// what the input says, so bytes read meanwhile go with the stopped stream.
// The one exception is the outcome of queuing the end-of-stream event: the
// receiving side is over then, and is not stopped after the fact.
std::optional<ReaderStep> signals_first(const ReaderState& state, const ReaderInput& input) {
  if (state.phase == ReaderPhase::QueuingEnd) return std::nullopt;
  if (input.signals.reset) return cancelled_by(ReaderAction::StopWithResetCode);
  if (input.signals.stop) return cancelled_by(ReaderAction::StopWithoutCode);
  return std::nullopt;
}

// The next read: at once when it would not wait, else watched until the
// watch has gone, then raced against the signals.
ReaderStep next_read(bool readable, bool watched) {
  const ReaderAction action = readable  ? ReaderAction::ReadNow
                              : watched ? ReaderAction::ReadWatched
                                        : ReaderAction::ReadRacing;
  return ReaderStep{action, ReaderState{ReaderPhase::Reading, watched}, {}};
}

ReaderStep after_read(const ReaderState& state, const ReaderInput& input) {
  switch (input.read) {
    case quic::ReadResult::Kind::Data:
      return ReaderStep{ReaderAction::QueueData, ReaderState{ReaderPhase::QueuingData, state.watched}, {}};
    case quic::ReadResult::Kind::End:
      return ReaderStep{ReaderAction::QueueEnd, ReaderState{ReaderPhase::QueuingEnd, state.watched}, {}};
    case quic::ReadResult::Kind::Reset:
      return ending(ReaderAction::End, HalfEnd{HalfOutcome::PeerAborted, input.code});
    case quic::ReadResult::Kind::Error:
      break;
  }
  return ending(ReaderAction::End, HalfEnd{HalfOutcome::Failed, 0});
}

}  // namespace

ReaderStep next_reader_step(const ReaderState& state, const ReaderInput& input) noexcept {
  if (auto cut = signals_first(state, input)) return *cut;
  switch (input.kind) {
    case Kind::Ready:
      return next_read(input.readable, state.watched);
    case Kind::Interrupted:
      return next_read(input.readable, false);
    case Kind::ResetWoke:
      return cancelled_by(ReaderAction::StopWithResetCode);
    case Kind::StopWoke:
      return cancelled_by(ReaderAction::StopWithoutCode);
    case Kind::Read:
      return after_read(state, input);
    case Kind::Queued:
      if (state.phase == ReaderPhase::QueuingEnd) return ending(ReaderAction::End, HalfEnd{});
      return next_read(input.readable, state.watched);
    case Kind::NotQueued:
      break;
  }
  return ending(ReaderAction::End, HalfEnd{HalfOutcome::Cancelled, 0});
}

}  // namespace hq::runtime

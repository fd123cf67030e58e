#include "runtime/stream_writer_machine.h"

#include <optional>

namespace hq::runtime {

namespace {

using Kind = WriterInput::Kind;

WriterStep ending(WriterAction action, HalfEnd end) {
  return WriterStep{action, WriterState{WriterPhase::Done}, end};
}

WriterStep cancelled_by(WriterAction action) { return ending(action, HalfEnd{HalfOutcome::Cancelled, 0}); }

// Signals first: on every input the writer looks at reset, then stop, before
// what the input says, so a request taken meanwhile is dropped with the
// stream. A request being written is the exception: its bytes go out
// unwatched, a failed write stands as a failure, and once its last byte is
// written only reset cuts it short; a stop waits for the next request.
std::optional<WriterStep> signals_first(const WriterState& state, const WriterInput& input) {
  if (state.phase == WriterPhase::Writing) {
    const bool last_bytes = input.kind == Kind::Wrote && state.written + input.size >= state.size;
    if (!last_bytes) return std::nullopt;
  }
  if (input.signals.reset) return cancelled_by(WriterAction::ResetWithResetCode);
  if (input.signals.stop && state.phase != WriterPhase::Writing)
    return cancelled_by(WriterAction::ResetWithStopCode);
  return std::nullopt;
}

// The request is out: with its end, the sending side finishes; a host
// request is a message, so its bytes and end leave now if the connection is
// quiet.
WriterStep request_written(const WriterState& state) {
  if (state.fin) return ending(WriterAction::FinishAndFlush, HalfEnd{});
  return WriterStep{WriterAction::Flush, WriterState{WriterPhase::Idle, state.watched}, {}};
}

HalfEnd end_of(const quic::StoppedResult& stopped) {
  switch (stopped.kind) {
    case quic::StoppedResult::Kind::Stopped:
      return HalfEnd{HalfOutcome::PeerAborted, stopped.code};
    case quic::StoppedResult::Kind::Finished:
      return HalfEnd{};
    case quic::StoppedResult::Kind::Error:
      break;
  }
  return HalfEnd{HalfOutcome::Failed, 0};
}

}  // namespace

WriterStep next_writer_step(const WriterState& state, const WriterInput& input) noexcept {
  if (auto cut = signals_first(state, input)) return *cut;
  switch (input.kind) {
    case Kind::Ready:
      return WriterStep{WriterAction::TakeQueued, WriterState{WriterPhase::Taking, state.watched}, {}};
    case Kind::Taken: {
      const WriterState writing{WriterPhase::Writing, state.watched, input.fin, input.size, 0};
      if (input.size == 0) return request_written(writing);
      return WriterStep{WriterAction::Write, writing, {}};
    }
    case Kind::QueueEmpty:
      return WriterStep{state.watched ? WriterAction::WaitWatched : WriterAction::WaitRacing,
                        WriterState{WriterPhase::Waiting, state.watched},
                        {}};
    case Kind::QueueEnded:
      // The host closed gracefully, or abortively (then reset was set).
      return ending(WriterAction::Finish, HalfEnd{});
    case Kind::Interrupted:
      // The watch is gone for good; the queue is looked at again, then the
      // waits are raced.
      return WriterStep{WriterAction::TakeQueued, WriterState{WriterPhase::Taking, false}, {}};
    case Kind::ResetWoke:
      return cancelled_by(WriterAction::ResetWithResetCode);
    case Kind::StopWoke:
      return cancelled_by(WriterAction::ResetWithStopCode);
    case Kind::PeerDone:
      return ending(WriterAction::End, end_of(input.peer));
    case Kind::Wrote: {
      WriterState writing = state;
      writing.written += input.size;
      if (writing.written < writing.size) return WriterStep{WriterAction::WriteRest, writing, {}};
      return request_written(writing);
    }
    case Kind::WriteFailed:
      break;
  }
  return ending(WriterAction::End, HalfEnd{HalfOutcome::Failed, 0});
}

}  // namespace hq::runtime

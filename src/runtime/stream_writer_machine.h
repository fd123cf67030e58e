// The stream writer's decisions, apart from its waits: a pure function from
// the writer's state and what just happened (a request taken, a wait woken,
// bytes written) to what the writer does next and the state it is then in.
// write_requests in stream_task.cc only waits, feeds it and carries out the
// action; every case is in the table of stream_writer_machine_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/stream.h"
#include "runtime/stream_half.h"

namespace hq::runtime {

enum class WriterPhase : std::uint8_t {
  Idle,     // between requests
  Taking,   // looking at the queue without waiting
  Waiting,  // waiting for a request, the peer's stop or a signal
  Writing,  // a request's bytes are being written
  Done,
};

struct WriterState {
  WriterPhase phase = WriterPhase::Idle;
  // Until the watch has ended a wait with nothing to report (a signal's
  // sender gone): from then on the writer races the waits itself.
  bool watched = true;
  // The request being written: its end of the sending side, its size and
  // how much of it the transport has taken.
  bool fin = false;
  std::size_t size = 0;
  std::size_t written = 0;

  friend bool operator==(const WriterState&, const WriterState&) = default;
};

struct WriterInput {
  enum class Kind : std::uint8_t {
    Ready,        // the writer starts, or a request went out: what next
    Taken,        // a request came off the queue (`fin`, `size`)
    QueueEmpty,   // nothing queued, the queue still open
    QueueEnded,   // nothing queued, and the host closed the queue
    Interrupted,  // the watch ended the wait with nothing to report
    ResetWoke,    // the race's wait on reset completed
    StopWoke,     // the race's wait on stop completed
    PeerDone,     // the peer stopped the stream or is done with it (`peer`)
    Wrote,        // the transport took `size` more bytes of the request
    WriteFailed,  // the transport refused the write
  };
  Kind kind = Kind::Ready;
  // As read when the input was fed.
  HalfSignals signals{};
  bool fin = false;
  std::size_t size = 0;
  quic::StoppedResult peer{};

  static WriterInput of(Kind kind) {
    WriterInput input;
    input.kind = kind;
    return input;
  }
  static WriterInput taken(bool fin, std::size_t size) {
    WriterInput input = of(Kind::Taken);
    input.fin = fin;
    input.size = size;
    return input;
  }
  static WriterInput wrote(std::size_t bytes) {
    WriterInput input = of(Kind::Wrote);
    input.size = bytes;
    return input;
  }
  static WriterInput peer_done(const quic::StoppedResult& stopped) {
    WriterInput input = of(Kind::PeerDone);
    input.peer = stopped;
    return input;
  }
};

enum class WriterAction : std::uint8_t {
  TakeQueued,          // take a queued request without waiting
  WaitWatched,         // start the watch if it is not running, then wait for a request
  WaitRacing,          // race reset, stop, the queue and the peer's stop
  Write,               // hand the taken request's bytes to the transport
  WriteRest,           // write the request's bytes from `written` on (blocked on credit meanwhile)
  Flush,               // send now if the connection is idle, then look for the next request
  Finish,              // finish the sending side; end
  FinishAndFlush,      // finish the sending side and send now if idle; end
  ResetWithResetCode,  // reset the sending side with the stream's reset code; end
  ResetWithStopCode,   // reset the sending side with the code it is stopped with; end
  End,                 // end, the sending side as it is
};

struct WriterStep {
  WriterAction action = WriterAction::End;
  WriterState next{};
  HalfEnd end{};  // how the writer ends, with the actions that end it

  friend bool operator==(const WriterStep&, const WriterStep&) = default;
};

WriterStep next_writer_step(const WriterState& state, const WriterInput& input) noexcept;

}  // namespace hq::runtime

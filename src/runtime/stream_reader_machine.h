// The stream reader's decisions, apart from its waits: a pure function from
// the reader's state and what just happened (a read returned, a wait woken,
// an event queued or not) to what the reader does next and the state it is
// then in. read_to_events in stream_task.cc only waits, feeds it and carries
// out the action; every case is in the table of stream_reader_machine_test.cc.
#pragma once

#include <cstdint>

#include "quic/stream.h"
#include "runtime/stream_half.h"

namespace hq::runtime {

enum class ReaderPhase : std::uint8_t {
  Idle,         // between reads
  Reading,      // a read is under way
  QueuingData,  // a data event is being queued
  QueuingEnd,   // the end-of-stream event is being queued
  Done,
};

struct ReaderState {
  ReaderPhase phase = ReaderPhase::Idle;
  // Until the watch has ended a read with nothing to report (a signal's
  // sender gone): from then on the reader races the signals itself.
  bool watched = true;

  friend bool operator==(const ReaderState&, const ReaderState&) = default;
};

struct ReaderInput {
  enum class Kind : std::uint8_t {
    Ready,        // the reader starts: what to read
    Interrupted,  // the watch ended the read with nothing to report
    ResetWoke,    // the race's wait on reset completed
    StopWoke,     // the race's wait on stop completed
    Read,         // the read returned (`read`, `code`)
    Queued,       // the event went into the host's queue
    NotQueued,    // the event could not be queued
  };
  Kind kind = Kind::Ready;
  // As read when the input was fed.
  HalfSignals signals{};
  // Whether a read would complete at once; with Ready, Interrupted and Queued.
  bool readable = false;
  quic::ReadResult::Kind read = quic::ReadResult::Kind::Error;
  std::uint64_t code = 0;  // the peer's code with a Reset read

  static ReaderInput of(Kind kind, bool readable = false) {
    ReaderInput input;
    input.kind = kind;
    input.readable = readable;
    return input;
  }
  static ReaderInput returned(quic::ReadResult::Kind read, std::uint64_t code = 0) {
    ReaderInput input = of(Kind::Read);
    input.read = read;
    input.code = code;
    return input;
  }
};

enum class ReaderAction : std::uint8_t {
  ReadNow,            // read what has arrived; completes without waiting
  ReadWatched,        // start the watch if it is not running, then read
  ReadRacing,         // race the read against reset and stop
  QueueData,          // queue a data event with the bytes read
  QueueEnd,           // queue the end-of-stream event
  StopWithResetCode,  // stop the receiving side with the stream's reset code; end
  StopWithoutCode,    // stop the receiving side with code 0; end
  End,                // end, the receiving side as it is
};

struct ReaderStep {
  ReaderAction action = ReaderAction::End;
  ReaderState next{};
  HalfEnd end{};  // how the reader ends, with the actions that end it

  friend bool operator==(const ReaderStep&, const ReaderStep&) = default;
};

ReaderStep next_reader_step(const ReaderState& state, const ReaderInput& input) noexcept;

}  // namespace hq::runtime

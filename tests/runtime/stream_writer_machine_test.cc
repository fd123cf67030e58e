// The stream writer's machine, case by case: (state, input) -> (action,
// next state, end). No stream behind it; what the writer does on the wire
// is in tests/ffi/stream_task_test.cc.
#include "runtime/stream_writer_machine.h"

#include <gtest/gtest.h>

#include <string_view>

#include "stream_half_values.h"

namespace hq::runtime {
namespace {

using A = WriterAction;
using K = WriterInput::Kind;
using Stop = quic::StoppedResult::Kind;

WriterState idle(bool watched = true) { return {WriterPhase::Idle, watched}; }
WriterState taking(bool watched = true) { return {WriterPhase::Taking, watched}; }
WriterState waiting(bool watched = true) { return {WriterPhase::Waiting, watched}; }
WriterState writing(bool fin, std::size_t size, std::size_t written, bool watched = true) {
  return {WriterPhase::Writing, watched, fin, size, written};
}
WriterState done() { return {WriterPhase::Done}; }

WriterInput with(WriterInput in, HalfSignals signals) {
  in.signals = signals;
  return in;
}
WriterInput input(K kind, HalfSignals signals = kClear) { return with(WriterInput::of(kind), signals); }
WriterInput taken(bool fin, std::size_t size, HalfSignals signals = kClear) {
  return with(WriterInput::taken(fin, size), signals);
}
WriterInput wrote(std::size_t bytes, HalfSignals signals = kClear) {
  return with(WriterInput::wrote(bytes), signals);
}
WriterInput peer(Stop kind, std::uint64_t code, HalfSignals signals = kClear) {
  return with(WriterInput::peer_done(quic::StoppedResult{kind, code}), signals);
}

struct Case {
  std::string_view name;
  WriterState state;
  WriterInput input;
  WriterStep step;
};

void check(const Case& c) {
  const WriterStep got = next_writer_step(c.state, c.input);
  EXPECT_EQ(got.action, c.step.action) << c.name;
  EXPECT_EQ(got.next, c.step.next) << c.name;
  EXPECT_EQ(got.end, c.step.end) << c.name;
}

TEST(StreamWriterMachine, SignalsComeFirst) {
  const Case cases[] = {
      {"reset before the queue is looked at",
       idle(),
       input(K::Ready, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"stop before the queue is looked at",
       idle(),
       input(K::Ready, kStop),
       {A::ResetWithStopCode, done(), kCancelled}},
      {"reset wins over stop", idle(), input(K::Ready, kBoth), {A::ResetWithResetCode, done(), kCancelled}},
      {"a request taken while reset was set is dropped",
       taking(),
       taken(true, 5, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"a request taken while stop was set is dropped",
       taking(),
       taken(true, 5, kStop),
       {A::ResetWithStopCode, done(), kCancelled}},
      {"a request a wait brought while stop was set is dropped",
       waiting(),
       taken(false, 5, kStop),
       {A::ResetWithStopCode, done(), kCancelled}},
      {"an empty request with its end, reset set",
       taking(),
       taken(true, 0, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"the queue ended by an abortive close",
       taking(),
       input(K::QueueEnded, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"a wait interrupted by a set signal",
       waiting(),
       input(K::Interrupted, kStop),
       {A::ResetWithStopCode, done(), kCancelled}},
      {"the peer's stop, reset set",
       waiting(false),
       peer(Stop::Stopped, 9, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"nothing queued, stop set",
       taking(),
       input(K::QueueEmpty, kStop),
       {A::ResetWithStopCode, done(), kCancelled}},
  };
  for (const Case& c : cases) check(c);
}

TEST(StreamWriterMachine, TakesRequestsAndWaits) {
  const Case cases[] = {
      {"the writer starts at the queue", idle(), input(K::Ready), {A::TakeQueued, taking(), {}}},
      {"an unwatched writer stays unwatched",
       idle(false),
       input(K::Ready),
       {A::TakeQueued, taking(false), {}}},
      {"a queued request is written", taking(), taken(false, 5), {A::Write, writing(false, 5, 0), {}}},
      {"a request from a wait is written", waiting(), taken(true, 3), {A::Write, writing(true, 3, 0), {}}},
      {"an empty request with its end finishes at once",
       taking(),
       taken(true, 0),
       {A::FinishAndFlush, done(), kFinished}},
      {"an empty request without its end only flushes", taking(), taken(false, 0), {A::Flush, idle(), {}}},
      {"nothing queued: the watched wait", taking(), input(K::QueueEmpty), {A::WaitWatched, waiting(), {}}},
      {"nothing queued, the watch gone: the race",
       taking(false),
       input(K::QueueEmpty),
       {A::WaitRacing, waiting(false), {}}},
      {"the watch ended with nothing to report",
       waiting(),
       input(K::Interrupted),
       {A::TakeQueued, taking(false), {}}},
      {"the reset wait woke with its sender gone",
       waiting(false),
       input(K::ResetWoke),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"the stop wait woke with its sender gone",
       waiting(false),
       input(K::StopWoke),
       {A::ResetWithStopCode, done(), kCancelled}},
  };
  for (const Case& c : cases) check(c);
}

TEST(StreamWriterMachine, EndsOfTheStream) {
  const Case cases[] = {
      {"the host closed the queue: finish", taking(), input(K::QueueEnded), {A::Finish, done(), kFinished}},
      {"a wait found the queue closed", waiting(), input(K::QueueEnded), {A::Finish, done(), kFinished}},
      {"the peer asked us to stop, with its code",
       waiting(),
       peer(Stop::Stopped, 9),
       {A::End, done(), {HalfOutcome::PeerAborted, 9}}},
      {"the peer's stop seen by the race",
       waiting(false),
       peer(Stop::Stopped, 0),
       {A::End, done(), {HalfOutcome::PeerAborted, 0}}},
      {"everything acknowledged", waiting(), peer(Stop::Finished, 0), {A::End, done(), kFinished}},
      {"the connection ended", waiting(), peer(Stop::Error, 0), {A::End, done(), kFailed}},
  };
  for (const Case& c : cases) check(c);
}

TEST(StreamWriterMachine, WritesRequestsWhole) {
  const Case cases[] = {
      {"a partial write, blocked on credit, goes on",
       writing(false, 10, 0),
       wrote(4),
       {A::WriteRest, writing(false, 10, 4), {}}},
      {"a partial write goes on whatever the signals",
       writing(true, 10, 4),
       wrote(2, kBoth),
       {A::WriteRest, writing(true, 10, 6), {}}},
      {"a write of nothing goes on",
       writing(false, 10, 4),
       wrote(0),
       {A::WriteRest, writing(false, 10, 4), {}}},
      {"the last bytes with the end finish the side",
       writing(true, 10, 4),
       wrote(6),
       {A::FinishAndFlush, done(), kFinished}},
      {"the last bytes without the end flush", writing(false, 10, 4), wrote(6), {A::Flush, idle(), {}}},
      {"the watch's state outlives the request",
       writing(false, 5, 0, false),
       wrote(5),
       {A::Flush, idle(false), {}}},
      {"reset set by the last bytes: no end goes out",
       writing(true, 10, 4),
       wrote(6, kReset),
       {A::ResetWithResetCode, done(), kCancelled}},
      {"stop set by the last bytes: the message still ends",
       writing(true, 10, 4),
       wrote(6, kStop),
       {A::FinishAndFlush, done(), kFinished}},
      {"stop set by the last bytes of a request without end",
       writing(false, 10, 4),
       wrote(6, kStop),
       {A::Flush, idle(), {}}},
      {"a failed write", writing(false, 10, 4), input(K::WriteFailed), {A::End, done(), kFailed}},
      {"a failed write stands whatever the signals",
       writing(true, 10, 0),
       input(K::WriteFailed, kBoth),
       {A::End, done(), kFailed}},
  };
  for (const Case& c : cases) check(c);
}

// A short message, queued whole before the writer starts, in four steps.
TEST(StreamWriterMachine, ShortMessageRunsWithoutWaiting) {
  WriterState state;
  const WriterInput inputs[] = {input(K::Ready), taken(true, 5), wrote(5)};
  const WriterAction actions[] = {A::TakeQueued, A::Write, A::FinishAndFlush};
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    const WriterStep step = next_writer_step(state, inputs[i]);
    EXPECT_EQ(step.action, actions[i]) << "step " << i;
    state = step.next;
  }
  EXPECT_EQ(state, done());
}

}  // namespace
}  // namespace hq::runtime

// The stream reader's machine, case by case: (state, input) -> (action,
// next state, end). No stream behind it; what the reader does on the wire
// is in tests/ffi/stream_task_test.cc.
#include "runtime/stream_reader_machine.h"

#include <gtest/gtest.h>

#include <string_view>

#include "stream_half_values.h"

namespace hq::runtime {
namespace {

using A = ReaderAction;
using K = ReaderInput::Kind;
using Read = quic::ReadResult::Kind;

ReaderState idle(bool watched = true) { return {ReaderPhase::Idle, watched}; }
ReaderState reading(bool watched = true) { return {ReaderPhase::Reading, watched}; }
ReaderState queuing_data(bool watched = true) { return {ReaderPhase::QueuingData, watched}; }
ReaderState queuing_end() { return {ReaderPhase::QueuingEnd, true}; }
ReaderState done() { return {ReaderPhase::Done}; }

ReaderInput input(K kind, HalfSignals signals = kClear, bool readable = false) {
  ReaderInput in = ReaderInput::of(kind, readable);
  in.signals = signals;
  return in;
}
ReaderInput read(Read kind, std::uint64_t code = 0, HalfSignals signals = kClear) {
  ReaderInput in = ReaderInput::returned(kind, code);
  in.signals = signals;
  return in;
}

struct Case {
  std::string_view name;
  ReaderState state;
  ReaderInput input;
  ReaderStep step;
};

void check(const Case& c) {
  const ReaderStep got = next_reader_step(c.state, c.input);
  EXPECT_EQ(got.action, c.step.action) << c.name;
  EXPECT_EQ(got.next, c.step.next) << c.name;
  EXPECT_EQ(got.end, c.step.end) << c.name;
}

TEST(StreamReaderMachine, SignalsComeFirst) {
  const Case cases[] = {
      {"reset before the first read",
       idle(),
       input(K::Ready, kReset, true),
       {A::StopWithResetCode, done(), kCancelled}},
      {"stop before the first read",
       idle(),
       input(K::Ready, kStop, true),
       {A::StopWithoutCode, done(), kCancelled}},
      {"reset wins over stop", idle(), input(K::Ready, kBoth), {A::StopWithResetCode, done(), kCancelled}},
      {"bytes read while reset was set go with the stream",
       reading(),
       read(Read::Data, 0, kReset),
       {A::StopWithResetCode, done(), kCancelled}},
      {"the peer's end read while stop was set",
       reading(),
       read(Read::End, 0, kStop),
       {A::StopWithoutCode, done(), kCancelled}},
      {"the peer's reset read while stop was set",
       reading(),
       read(Read::Reset, 7, kStop),
       {A::StopWithoutCode, done(), kCancelled}},
      {"a read interrupted by a set signal",
       reading(),
       input(K::Interrupted, kReset),
       {A::StopWithResetCode, done(), kCancelled}},
      {"a data event queued, then stop",
       queuing_data(),
       input(K::Queued, kStop, true),
       {A::StopWithoutCode, done(), kCancelled}},
      {"a data event refused because of reset",
       queuing_data(),
       input(K::NotQueued, kReset),
       {A::StopWithResetCode, done(), kCancelled}},
      {"the end event queued: the side is over, reset or not",
       queuing_end(),
       input(K::Queued, kReset),
       {A::End, done(), kFinished}},
      {"the end event refused: not stopped after the fact",
       queuing_end(),
       input(K::NotQueued, kBoth),
       {A::End, done(), kCancelled}},
  };
  for (const Case& c : cases) check(c);
}

TEST(StreamReaderMachine, ChoosesHowToRead) {
  const Case cases[] = {
      {"bytes already here: read at once",
       idle(),
       input(K::Ready, kClear, true),
       {A::ReadNow, reading(), {}}},
      {"nothing here yet: the watched read", idle(), input(K::Ready), {A::ReadWatched, reading(), {}}},
      {"the watch ended with nothing to report: the race",
       reading(),
       input(K::Interrupted),
       {A::ReadRacing, reading(false), {}}},
      {"the watch gone, bytes here: read at once",
       reading(),
       input(K::Interrupted, kClear, true),
       {A::ReadNow, reading(false), {}}},
      {"after a data event, more here",
       queuing_data(),
       input(K::Queued, kClear, true),
       {A::ReadNow, reading(), {}}},
      {"after a data event, nothing here", queuing_data(), input(K::Queued), {A::ReadWatched, reading(), {}}},
      {"after a data event, the watch gone",
       queuing_data(false),
       input(K::Queued),
       {A::ReadRacing, reading(false), {}}},
      {"the reset wait woke with its sender gone",
       reading(false),
       input(K::ResetWoke),
       {A::StopWithResetCode, done(), kCancelled}},
      {"the stop wait woke with its sender gone",
       reading(false),
       input(K::StopWoke),
       {A::StopWithoutCode, done(), kCancelled}},
  };
  for (const Case& c : cases) check(c);
}

TEST(StreamReaderMachine, WhatAReadBrings) {
  const Case cases[] = {
      {"bytes become a data event", reading(), read(Read::Data), {A::QueueData, queuing_data(), {}}},
      {"bytes from the race", reading(false), read(Read::Data), {A::QueueData, queuing_data(false), {}}},
      {"the peer's end becomes the end event", reading(), read(Read::End), {A::QueueEnd, queuing_end(), {}}},
      {"the peer's reset, with its code",
       reading(),
       read(Read::Reset, 7),
       {A::End, done(), {HalfOutcome::PeerAborted, 7}}},
      {"the peer's reset with code 0",
       reading(),
       read(Read::Reset, 0),
       {A::End, done(), {HalfOutcome::PeerAborted, 0}}},
      {"the connection ended", reading(), read(Read::Error), {A::End, done(), kFailed}},
      {"a data event that could not be queued",
       queuing_data(),
       input(K::NotQueued),
       {A::End, done(), kCancelled}},
      {"the end event queued", queuing_end(), input(K::Queued), {A::End, done(), kFinished}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace hq::runtime

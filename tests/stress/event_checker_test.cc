// The checker must catch each rule it claims to check, and pass a stream of
// events that keeps them all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/event_checker.h"

namespace hq::testing {
namespace {

struct Step {
  enum Op { OpenEndpoint, OpenConnection, OpenStream, Event } op;
  std::uint32_t kind = 0;
  std::uint64_t endpoint = 0, connection = 0, stream = 0;
  std::uint32_t flags = 0;
  std::size_t payload = 0;
};

Step ev(std::uint32_t kind, std::uint64_t ep, std::uint64_t conn = 0, std::uint64_t stream = 0,
        std::size_t payload = 0, std::uint32_t flags = 0) {
  return Step{Step::Event, kind, ep, conn, stream, flags, payload};
}

constexpr auto kAccepted = HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED;
constexpr auto kConnected = HALVORA_QUIC_EVENT_CONNECTION_CONNECTED;
constexpr auto kConnClosed = HALVORA_QUIC_EVENT_CONNECTION_CLOSED;
constexpr auto kDatagram = HALVORA_QUIC_EVENT_DATAGRAM;
constexpr auto kOpened = HALVORA_QUIC_EVENT_STREAM_OPENED;
constexpr auto kData = HALVORA_QUIC_EVENT_STREAM_DATA;
constexpr auto kStreamClosed = HALVORA_QUIC_EVENT_STREAM_CLOSED;
constexpr auto kEpClosed = HALVORA_QUIC_EVENT_ENDPOINT_CLOSED;
constexpr auto kFin = HALVORA_QUIC_EVENT_FLAG_FIN;

std::unique_ptr<EventChecker> run(const std::vector<Step>& steps) {
  auto checker_ptr = std::make_unique<EventChecker>();
  auto& checker = *checker_ptr;
  for (const auto& s : steps) {
    switch (s.op) {
      case Step::OpenEndpoint:
        checker.endpoint_opened(s.endpoint);
        break;
      case Step::OpenConnection:
        checker.connection_opened(s.endpoint, s.connection);
        break;
      case Step::OpenStream:
        checker.stream_opened(s.connection, s.stream, s.flags == 0);
        break;
      case Step::Event: {
        halvora_quic_event e{};
        e.kind = s.kind;
        e.flags = s.flags;
        e.endpoint = s.endpoint;
        e.connection = s.connection;
        e.stream = s.stream;
        e.data_len = static_cast<std::uint32_t>(s.payload);
        std::vector<std::uint8_t> payload(s.payload);
        checker.consume(e, payload);
        break;
      }
    }
  }
  return checker_ptr;
}

// A full life: an accepted and an outgoing connection, streams both ways,
// data, FIN, closes in order.
std::vector<Step> good_life() {
  return {
      {Step::OpenEndpoint, 0, 1},      ev(kAccepted, 1, 2, 0, 44),  ev(kOpened, 1, 2, 3),
      ev(kData, 1, 2, 3, 10),          ev(kData, 1, 2, 3, 0, kFin), ev(kDatagram, 1, 2, 0, 5),
      {Step::OpenConnection, 0, 1, 4}, ev(kConnected, 1, 4, 0, 44), {Step::OpenStream, 0, 0, 4, 5},
      ev(kData, 1, 4, 5, 65536),       ev(kStreamClosed, 1, 4, 5),  ev(kStreamClosed, 1, 2, 3),
      ev(kConnClosed, 1, 2),           ev(kConnClosed, 1, 4),       ev(kEpClosed, 1),
  };
}

TEST(EventChecker, AFullLifeKeepsEveryRule) {
  auto owner = run(good_life());
  auto& checker = *owner;
  EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
  EXPECT_TRUE(checker.complete());
  EXPECT_EQ(checker.stream(3).bytes, 10u);
  EXPECT_TRUE(checker.stream(3).fin);
  EXPECT_EQ(checker.events_of_kind(kData), 3u);
}

TEST(EventChecker, EachBrokenRuleIsReported) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;  // part of the violation text
  };
  const Step ep{Step::OpenEndpoint, 0, 1};
  const std::vector<Case> cases = {
      {"unknown endpoint", {ev(kAccepted, 9, 2, 0, 44)}, "never returned or announced"},
      {"unknown connection", {ep, ev(kDatagram, 1, 7)}, "never returned or announced"},
      {"unknown stream",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kData, 1, 2, 8, 1)},
       "never returned or announced"},
      {"connection closed twice",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kConnClosed, 1, 2), ev(kConnClosed, 1, 2)},
       "already had its closed event"},
      {"datagram after close",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kConnClosed, 1, 2), ev(kDatagram, 1, 2)},
       "already had its closed event"},
      {"stream data after its close",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 3), ev(kStreamClosed, 1, 2, 3),
        ev(kData, 1, 2, 3, 1)},
       "already had its closed event"},
      {"connection closed before its stream",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 3), ev(kConnClosed, 1, 2)},
       "stream 3 is still open"},
      {"endpoint closed before its connection",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kEpClosed, 1)},
       "connection 2 is still open"},
      {"handle reused",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 2)},
       "announced or returned twice"},
      {"connected without connection_open",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kConnected, 1, 2, 0, 44)},
       "did not open"},
      {"connection of another endpoint",
       {ep, {Step::OpenEndpoint, 0, 5}, ev(kAccepted, 1, 2, 0, 44), ev(kDatagram, 5, 2)},
       "another endpoint"},
      {"data after FIN",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 3), ev(kData, 1, 2, 3, 0, kFin),
        ev(kData, 1, 2, 3, 1)},
       "data after FIN"},
      {"data on a send-only stream",
       {ep,
        {Step::OpenConnection, 0, 1, 2},
        ev(kConnected, 1, 2, 0, 44),
        {Step::OpenStream, 0, 0, 2, 3, 1},
        ev(kData, 1, 2, 3, 1)},
       "send-only"},
      {"empty data event",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 3), ev(kData, 1, 2, 3, 0)},
       "data event of 0 bytes"},
      {"oversized data event",
       {ep, ev(kAccepted, 1, 2, 0, 44), ev(kOpened, 1, 2, 3), ev(kData, 1, 2, 3, 65537)},
       "data event of 65537 bytes"},
      {"datagram before establishment",
       {ep, {Step::OpenConnection, 0, 1, 2}, ev(kDatagram, 1, 2)},
       "before the connection was established"},
      {"unknown kind", {ep, ev(99, 1)}, "unknown event kind"},
  };
  for (const auto& c : cases) {
    auto v = run(c.steps)->violations();
    ASSERT_FALSE(v.empty()) << c.name;
    bool found = false;
    for (const auto& line : v) found = found || line.find(c.expected) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": got " << v.front();
  }
}

TEST(EventChecker, ObjectsWithoutAClosedEventAreListed) {
  auto steps = good_life();
  steps.pop_back();  // no ENDPOINT_CLOSED
  auto owner = run(steps);
  auto& checker = *owner;
  EXPECT_TRUE(checker.violations().empty());
  ASSERT_EQ(checker.open_objects().size(), 1u);
  EXPECT_EQ(checker.open_objects()[0], "endpoint 1");
  EXPECT_FALSE(checker.complete());
}

}  // namespace
}  // namespace hq::testing

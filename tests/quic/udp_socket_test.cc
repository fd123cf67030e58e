// UdpSocket over real loopback sockets: single datagrams and GSO trains in
// both address families, with and without offload, batches larger than the
// slots, socket-buffer back-pressure, binding errors and dual-stack.
#include "quic/udp_socket.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hq::quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kTimeout = 10s;

// A datagram whose bytes tell its sequence number and position apart.
Bytes datagram_bytes(std::uint32_t sequence, std::size_t len) {
  Bytes bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(sequence * 131 + i * 7 + 1);
  for (std::size_t i = 0; i < 4 && i < len; ++i) bytes[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return bytes;
}

// A train's bytes and the datagrams a receiver must see for it.
struct TrainSpec {
  std::size_t segment_size;
  std::size_t segments;    // full segments
  std::size_t tail_bytes;  // a shorter last segment, if not 0
};

struct Outgoing {
  std::vector<Bytes> storage;  // one buffer per train
  std::vector<TxTrain> trains;
  std::vector<Bytes> expected;  // datagrams in order
};

Outgoing make_trains(const std::vector<TrainSpec>& specs, const UdpAddress& to) {
  Outgoing out;
  std::uint32_t sequence = 0;
  for (const TrainSpec& spec : specs) {
    Bytes train;
    const std::size_t count = spec.segments + (spec.tail_bytes != 0 ? 1 : 0);
    for (std::size_t k = 0; k < count; ++k) {
      Bytes d = datagram_bytes(sequence++, k < spec.segments ? spec.segment_size : spec.tail_bytes);
      train.insert(train.end(), d.begin(), d.end());
      out.expected.push_back(std::move(d));
    }
    out.storage.push_back(std::move(train));
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    out.trains.push_back(TxTrain{out.storage[i].data(), out.storage[i].size(), specs[i].segment_size, to});
  }
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) + 1 : 0;
}

bool poll_for(UdpSocket& socket, short events, Clock::time_point deadline) {
  pollfd p{socket.native_handle(), events, 0};
  return ::poll(&p, 1, remaining_ms(deadline)) > 0;
}

struct Received {
  Bytes bytes;
  UdpAddress from;
};

// Collects datagrams until `count` have arrived or the deadline passes.
std::vector<Received> receive_datagrams(UdpSocket& socket, RecvBatch& batch, std::size_t count) {
  const auto deadline = Clock::now() + kTimeout;
  std::vector<Received> out;
  while (out.size() < count) {
    std::error_code ec;
    const std::size_t n = socket.receive(batch, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) break;
    for (const RxDatagram& d : batch.datagrams()) out.push_back({Bytes(d.data, d.data + d.len), d.from});
    if (n == 0 && !poll_for(socket, POLLIN, deadline)) break;
  }
  return out;
}

// Sends everything, waiting for writability on back-pressure; returns how
// often the socket reported a full buffer.
std::size_t send_all(UdpSocket& socket, std::span<const TxTrain> trains) {
  const auto deadline = Clock::now() + kTimeout;
  std::size_t would_block = 0;
  while (!trains.empty()) {
    std::error_code ec;
    const std::size_t sent = socket.send(trains, ec);
    trains = trains.subspan(sent);
    if (ec == std::errc::operation_would_block) {
      ++would_block;
      if (!poll_for(socket, POLLOUT, deadline)) {
        ADD_FAILURE() << "socket stayed unwritable";
        break;
      }
    } else if (ec) {
      ADD_FAILURE() << "send failed: " << ec.message();
      break;
    } else {
      EXPECT_TRUE(trains.empty());
    }
  }
  return would_block;
}

void expect_datagrams(const std::vector<Received>& got, const std::vector<Bytes>& expected,
                      const UdpAddress& from) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(got[i].bytes.size(), expected[i].size()) << "datagram " << i;
    ASSERT_EQ(got[i].bytes, expected[i]) << "datagram " << i;
    ASSERT_EQ(got[i].from, from) << "datagram " << i;
  }
}

// Tells a failure's kind apart: datagrams lost, duplicated or only out of
// order.
std::string arrival_summary(const std::vector<Received>& got, const std::vector<Bytes>& expected) {
  // Keyed by text: GCC 12 at -O3 warns falsely (stringop-overread) about
  // the comparison of a map keyed by std::vector<std::uint8_t>.
  const auto key = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  std::map<std::string, std::size_t> unseen;
  for (const Bytes& bytes : expected) ++unseen[key(bytes)];
  std::size_t unexpected = 0;
  std::size_t out_of_place = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto it = unseen.find(key(got[i].bytes));
    if (it == unseen.end() || it->second == 0) {
      ++unexpected;
    } else {
      --it->second;
    }
    if (i >= expected.size() || got[i].bytes != expected[i]) ++out_of_place;
  }
  std::size_t missing = 0;
  for (const auto& [bytes, count] : unseen) missing += count;
  return std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
         " datagrams received: " + std::to_string(missing) + " missing, " + std::to_string(unexpected) +
         " duplicate or unknown, " + std::to_string(out_of_place) + " out of place";
}

struct Variant {
  const char* name;
  bool ipv6;
  bool offload;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class UdpSocketTest : public ::testing::TestWithParam<Variant> {
 protected:
  UdpAddress loopback(unsigned short port = 0) const {
    return UdpAddress(asio::ip::make_address(GetParam().ipv6 ? "::1" : "127.0.0.1"), port);
  }

  std::unique_ptr<UdpSocket> open_socket(const UdpAddress& local, bool dual_stack = false) {
    std::error_code ec;
    auto socket = UdpSocket::open(io_.get_executor(), local, dual_stack, ec);
    if (ec) return nullptr;
    if (!GetParam().offload) socket->disable_offload();
    return socket;
  }

  void SetUp() override {
    sender_ = open_socket(loopback());
    receiver_ = open_socket(loopback());
    if (GetParam().ipv6 && (!sender_ || !receiver_)) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(sender_ && receiver_);
    std::error_code ec;
    sender_address_ = sender_->local_address(ec);
    receiver_address_ = receiver_->local_address(ec);
    ASSERT_FALSE(ec);
  }

  // Sends the trains and checks that exactly their datagrams arrive.
  void round_trip(const std::vector<TrainSpec>& specs, RecvBatch& batch) {
    Outgoing out = make_trains(specs, receiver_address_);
    EXPECT_EQ(send_all(*sender_, out.trains), 0u);
    expect_datagrams(receive_datagrams(*receiver_, batch, out.expected.size()), out.expected,
                     sender_address_);
    std::error_code ec;
    EXPECT_EQ(receiver_->receive(batch, ec), 0u) << "more datagrams than sent";
    EXPECT_FALSE(ec);
  }

  asio::io_context io_;
  std::unique_ptr<UdpSocket> sender_, receiver_;
  UdpAddress sender_address_, receiver_address_;
};

TEST_P(UdpSocketTest, SingleDatagramsArriveWithExactBytesAndSender) {
  RecvBatch batch;
  round_trip({{1, 1, 0}, {100, 1, 0}, {1200, 1, 0}, {1452, 1, 0}, {9000, 1, 0}, {65000, 1, 0}}, batch);
}

TEST_P(UdpSocketTest, TrainsArriveSplitIntoTheirDatagrams) {
  RecvBatch batch;
  round_trip(
      {
          {1200, 10, 0},    // whole segments
          {1200, 10, 333},  // a short last segment
          {1452, 64, 0},    // the most segments of one GSO message
          {1200, 100, 7},   // more than one GSO message
          {1452, 45, 100},  // more bytes than one GSO message carries
          {1200, 0, 500},   // a train that is only its short tail
      },
      batch);
}

TEST_P(UdpSocketTest, BatchesLargerThanTheSlotsAndTheSendScratch) {
  // 300 single datagrams and a 200-segment train in one send() call, read
  // through a four-slot batch.
  std::vector<TrainSpec> specs(300, TrainSpec{1200, 1, 0});
  specs.push_back({1000, 200, 1});
  RecvBatch batch(4, 65536);
  round_trip(specs, batch);
}

TEST_P(UdpSocketTest, SmallSlotsKeepTheSegmentsThatFit) {
  // A coalesced train of five 1200-byte segments does not fit a 4000-byte
  // slot: its first three segments are kept. Sent one by one, all fit.
  RecvBatch batch(64, 4000);
  Outgoing out = make_trains({{1200, 5, 0}}, receiver_address_);
  EXPECT_EQ(send_all(*sender_, out.trains), 0u);
  if (sender_->gso_enabled() && receiver_->gro_enabled()) out.expected.resize(3);
  expect_datagrams(receive_datagrams(*receiver_, batch, out.expected.size()), out.expected, sender_address_);
  std::error_code ec;
  EXPECT_EQ(receiver_->receive(batch, ec), 0u);
}

TEST_P(UdpSocketTest, OversizedTrainIsDroppedAndCountedAsSent) {
  Outgoing ok = make_trains({{1200, 2, 0}, {1200, 1, 0}}, receiver_address_);
  Bytes oversized(70000, 0xab);
  const TxTrain trains[] = {ok.trains[0], TxTrain{oversized.data(), oversized.size(), 0, receiver_address_},
                            ok.trains[1]};
  std::error_code ec;
  EXPECT_EQ(sender_->send(trains, ec), 3u);
  EXPECT_FALSE(ec) << ec.message();
  RecvBatch batch;
  expect_datagrams(receive_datagrams(*receiver_, batch, 3), ok.expected, sender_address_);
}

TEST_P(UdpSocketTest, SendingToAClosedPortLeavesTheSocketWorking) {
  UdpAddress closed;
  {
    auto gone = open_socket(loopback());
    std::error_code ec;
    closed = gone->local_address(ec);
  }
  Outgoing lost = make_trains({{1200, 3, 0}}, closed);
  EXPECT_EQ(send_all(*sender_, lost.trains), 0u);
  RecvBatch batch;
  std::error_code ec;
  EXPECT_EQ(sender_->receive(batch, ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
  // The sender still talks to live peers.
  Outgoing out = make_trains({{1200, 2, 0}}, receiver_address_);
  EXPECT_EQ(send_all(*sender_, out.trains), 0u);
  expect_datagrams(receive_datagrams(*receiver_, batch, 2), out.expected, sender_address_);
}

TEST_P(UdpSocketTest, LocalAddressReportsTheBoundAddressAndPort) {
  EXPECT_EQ(receiver_address_.address(), loopback().address());
  EXPECT_NE(receiver_address_.port(), 0);
  EXPECT_NE(receiver_address_.port(), sender_address_.port());
}

TEST_P(UdpSocketTest, BindingAPortInUseGivesTheSystemsError) {
  std::error_code ec;
  auto second = UdpSocket::open(io_.get_executor(), receiver_address_, false, ec);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ec, std::errc::address_in_use);
  EXPECT_EQ(ec.value(), EADDRINUSE);
  EXPECT_EQ(ec.message(), std::strerror(EADDRINUSE));
}

TEST_P(UdpSocketTest, OffloadReportsMatchTheVariant) {
  if (!GetParam().offload) {
    EXPECT_FALSE(sender_->gso_enabled());
    EXPECT_FALSE(sender_->gro_enabled());
  }
  EXPECT_EQ(sender_->max_segments(), sender_->gso_enabled() ? 64u : 1u);
}

// Runs the io_context until `done` holds or the deadline passes.
template <typename Done>
void run_until(asio::io_context& io, Done done) {
  const auto deadline = Clock::now() + kTimeout;
  while (!done() && Clock::now() < deadline) {
    io.restart();
    io.run_one_for(deadline - Clock::now());
  }
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST_P(UdpSocketTest, WaitReadableCompletesWhenADatagramArrives) {
  std::optional<std::error_code> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await receiver_->wait_readable(); }, rethrow);
  io_.poll();
  EXPECT_FALSE(result) << "nothing was sent yet";

  Outgoing out = make_trains({{1200, 1, 0}}, receiver_address_);
  EXPECT_EQ(send_all(*sender_, out.trains), 0u);
  run_until(io_, [&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->message();
  RecvBatch batch;
  expect_datagrams(receive_datagrams(*receiver_, batch, 1), out.expected, sender_address_);
}

// Readiness is reported by state, not by edge: a second wait with the
// datagram still unread, or on a socket that stayed writable, completes too.
TEST_P(UdpSocketTest, RepeatedWaitsCompleteWhileTheSocketStaysReady) {
  Outgoing out = make_trains({{1200, 1, 0}}, receiver_address_);
  EXPECT_EQ(send_all(*sender_, out.trains), 0u);
  for (int round = 0; round < 3; ++round) {
    std::optional<std::error_code> readable, writable;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { readable = co_await receiver_->wait_readable(); }, rethrow);
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { writable = co_await sender_->wait_writable(); }, rethrow);
    run_until(io_, [&] { return readable.has_value() && writable.has_value(); });
    ASSERT_TRUE(readable) << "round " << round;
    ASSERT_TRUE(writable) << "round " << round;
    EXPECT_FALSE(*readable) << readable->message();
    EXPECT_FALSE(*writable) << writable->message();
  }
  RecvBatch batch;
  expect_datagrams(receive_datagrams(*receiver_, batch, 1), out.expected, sender_address_);
}

TEST_P(UdpSocketTest, CancelEndsPendingWaitsWithOperationAborted) {
  std::optional<std::error_code> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await receiver_->wait_readable(); }, rethrow);
  io_.poll();
  ASSERT_FALSE(result);
  receiver_->cancel();
  run_until(io_, [&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);
}

TEST_P(UdpSocketTest, WaitWritableCompletesOnAnIdleSocket) {
  std::optional<std::error_code> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await sender_->wait_writable(); }, rethrow);
  run_until(io_, [&] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << result->message();
}

const Variant kVariants[] = {
    {"Ipv4Offload", false, true},
    {"Ipv4Plain", false, false},
    {"Ipv6Offload", true, true},
    {"Ipv6Plain", true, false},
};

INSTANTIATE_TEST_SUITE_P(Loopback, UdpSocketTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Dual-stack: an IPv6 socket that also carries IPv4, seen with plain IPv4
// addresses both ways.
TEST(UdpSocketDualStackTest, Ipv6SocketTalksToAnIpv4Peer) {
  asio::io_context io;
  std::error_code ec;
  auto dual = UdpSocket::open(io.get_executor(), UdpAddress(asio::ip::address_v6::any(), 0), true, ec);
  if (ec) GTEST_SKIP() << "no IPv6: " << ec.message();
  auto v4 = UdpSocket::open(io.get_executor(), UdpAddress(asio::ip::make_address("127.0.0.1"), 0), false, ec);
  ASSERT_FALSE(ec) << ec.message();
  const UdpAddress dual_as_v4(asio::ip::make_address("127.0.0.1"), dual->local_address(ec).port());
  const UdpAddress v4_address = v4->local_address(ec);

  Outgoing out = make_trains({{1200, 3, 100}}, dual_as_v4);
  EXPECT_EQ(send_all(*v4, out.trains), 0u);
  RecvBatch batch;
  expect_datagrams(receive_datagrams(*dual, batch, 4), out.expected, v4_address);

  Outgoing reply = make_trains({{1200, 2, 0}}, v4_address);
  EXPECT_EQ(send_all(*dual, reply.trains), 0u);
  expect_datagrams(receive_datagrams(*v4, batch, 2), reply.expected, dual_as_v4);
}

// Keeps the calling thread on the CPU it runs on until destroyed.
class PinnedToCurrentCpu {
 public:
  PinnedToCurrentCpu() {
    CPU_ZERO(&original_);
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || ::sched_getaffinity(0, sizeof(original_), &original_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~PinnedToCurrentCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof(original_), &original_);
  }
  PinnedToCurrentCpu(const PinnedToCurrentCpu&) = delete;
  PinnedToCurrentCpu& operator=(const PinnedToCurrentCpu&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t original_;
  bool pinned_ = false;
};

// Back-pressure needs a send queue that fills: loopback hands datagrams over
// at once, so the test runs in a private network namespace whose loopback
// has a rate-limited queue, and gives the sender a tiny socket buffer.
//
// The test thread stays on one CPU. Loopback passes each packet the qdisc
// releases to the input backlog of the CPU that released it: the sending
// thread's CPU, or the CPU whose tbf watchdog timer fired. On a loaded
// machine one CPU's backlog can wait for ksoftirqd while a packet released
// later on another CPU is delivered at once, so the receiver sees two
// datagrams swapped although the socket sent them in order and none was
// lost (seen: 367, 369, 368, 370 with all 971 datagrams delivered, no qdisc,
// backlog or receive-buffer drops). On one CPU, the timer armed by the
// sender's dequeues fires on that CPU too, so every packet takes the same
// backlog and the exact, in-order check below holds. Nothing is dropped
// otherwise: the qdisc holds ~5 MB, and the receive buffer (8 MB with
// SO_RCVBUFFORCE) about four times what the test leaves queued.
class UdpSocketBackPressureTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pinned_.pinned()) << "cannot keep the test thread on one CPU: " << std::strerror(errno);
    original_namespace_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_namespace_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
    }
    in_private_namespace_ = true;
    const int rc = std::system(
        "ip link set lo up >/dev/null 2>&1 && "
        "tc qdisc add dev lo root tbf rate 40mbit burst 32kb latency 1s >/dev/null 2>&1");
    if (rc != 0) GTEST_SKIP() << "cannot set up a rate-limited loopback (ip/tc)";
  }

  void TearDown() override {
    if (in_private_namespace_) {
      EXPECT_EQ(::setns(original_namespace_, CLONE_NEWNET), 0);
    }
    if (original_namespace_ >= 0) ::close(original_namespace_);
  }

  PinnedToCurrentCpu pinned_;
  int original_namespace_ = -1;
  bool in_private_namespace_ = false;
};

TEST_P(UdpSocketBackPressureTest, FullBufferResumesWithoutLossOrDuplication) {
  asio::io_context io;
  const auto address = asio::ip::make_address(GetParam().ipv6 ? "::1" : "127.0.0.1");
  std::error_code ec;
  auto sender = UdpSocket::open(io.get_executor(), UdpAddress(address, 0), false, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto receiver = UdpSocket::open(io.get_executor(), UdpAddress(address, 0), false, ec);
  ASSERT_FALSE(ec) << ec.message();
  if (!GetParam().offload) sender->disable_offload();
  const int tiny = 1;
  ASSERT_EQ(::setsockopt(sender->native_handle(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny)), 0);

  // Single datagrams, ten-segment trains with a short tail, and trains
  // longer than one GSO message: a full buffer can hit inside any of them.
  std::vector<TrainSpec> specs;
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) specs.push_back({1200, 1, 0});
    if (i % 3 == 1) specs.push_back({1200, 9, 700});
    if (i % 3 == 2 && i % 12 == 2) specs.push_back({1200, 150, 0});
  }
  Outgoing out = make_trains(specs, receiver->local_address(ec));
  const std::size_t would_block = send_all(*sender, out.trains);
  EXPECT_GT(would_block, 0u) << "the queue never filled";

  // The path is first in, first out (see the fixture): a marker sent last
  // arrives last, so any duplicate would show up before it.
  Outgoing marker = make_trains({{1200, 1, 0}}, receiver->local_address(ec));
  marker.storage[0][0] ^= 0xff;
  out.expected.push_back(marker.storage[0]);
  send_all(*sender, marker.trains);

  RecvBatch batch;
  const std::vector<Received> got = receive_datagrams(*receiver, batch, out.expected.size());
  SCOPED_TRACE(arrival_summary(got, out.expected));
  expect_datagrams(got, out.expected, sender->local_address(ec));
}

INSTANTIATE_TEST_SUITE_P(ThrottledLoopback, UdpSocketBackPressureTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hq::quic

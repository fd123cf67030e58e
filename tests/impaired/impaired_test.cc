// The library across a real veth link between two network namespaces, with
// the link made worse: random loss and corruption by nftables, a blackhole
// in the middle of a transfer, a fixed delay and a NAT-style rebinding of
// the client through an in-test UDP relay. Each scenario runs over the
// engine itself and over the C interface. Stream bytes carry a pattern, so
// a transfer either arrives intact or ends with a connection error, never
// with wrong bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "impaired/impaired_host.h"
#include "impaired/netns_pair.h"
#include "support/udp_relay.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoss30 = "meta l4proto udp numgen random mod 100 < 30 counter drop";
constexpr const char* kLoss2 = "meta l4proto udp numgen random mod 100 < 2 counter drop";
// A byte inside the QUIC packet (past the UDP header and a short header's
// connection ID), set on 2% of the datagrams.
constexpr const char* kCorrupt2 = "meta l4proto udp numgen random mod 100 < 2 counter @th,200,8 set 0x55";
constexpr const char* kBlackhole = "meta l4proto udp counter drop";

// What happens while a transfer is a third of the way through.
enum class Midway {
  Nothing,
  Blackhole,  // five seconds in which nothing crosses the link
  Rebind,     // the relay gives the client a new port
};

struct Scenario {
  const char* name;
  const char* rules;  // on what both sides receive, for the whole scenario
  // 0: fifty handshakes instead of a transfer.
  std::uint64_t bytes;
  std::chrono::seconds limit;
  std::optional<std::chrono::milliseconds> relay;  // a relay with this delay in front of the server
  Midway midway;
  bool may_close;  // corruption may end the connection instead, with a reason
};

// A handshake that runs out of time under 30% loss each way (before the
// first round trip the retransmission timer starts at about 1 s and
// doubles, 1 + 2 + 4 + 8 + 16 s being past the 30 s idle time-out, so
// about one attempt in 250) must end with "timed out", or with "reset by
// peer" when the server, having heard nothing for its idle time, forgot the
// attempt first and answers the client's next packet with a stateless
// reset, and no other way; it is tried again, as a host would, and all 50
// must complete with few retries.
const Scenario kScenarios[] = {
    {"FiftyHandshakesUnderThirtyPercentLossEachWay", kLoss30, 0, 180s, std::nullopt, Midway::Nothing, false},
    {"TransfersUnderTwoPercentLossEachWay", kLoss2, 20'000'000, 180s, std::nullopt, Midway::Nothing, false},
    {"TransfersUnderTwoPercentCorruptionEachWay", kCorrupt2, 20'000'000, 180s, std::nullopt, Midway::Nothing,
     true},
    {"AFiveSecondBlackholeMidTransferIsRiddenOut", "", 20'000'000, 120s, std::nullopt, Midway::Blackhole,
     false},
    {"TenMegabytesOverAHundredMillisecondDelay", "", 10'000'000, 120s, 100ms, Midway::Nothing, false},
    {"TheClientsPortChangesMidTransfer", "", 20'000'000, 120s, 0ms, Midway::Rebind, false},
};

enum class Host { Engine, CInterface };

struct Param {
  const Scenario* scenario;
  Host host;
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << p.scenario->name << (p.host == Host::Engine ? " over the engine" : " over the C interface");
}

std::vector<Param> over(Host host) {
  std::vector<Param> params;
  for (const auto& s : kScenarios) params.push_back({&s, host});
  return params;
}

class Impaired : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    auto why = NetnsPair::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << "impaired-network tests skipped: " << why;
    net_ = std::make_unique<NetnsPair>();
    host_ = GetParam().host == Host::Engine ? make_engine_host(*net_) : make_c_interface_host(*net_);
  }

  void TearDown() override {
    if (host_) host_->finish();
    host_.reset();
    relay_.reset();
    net_.reset();
  }

  void set_rules(const char* rules) {
    net_->set_input_rules(NetnsPair::A, rules);
    net_->set_input_rules(NetnsPair::B, rules);
  }

  void print_hits(const char* what) const {
    std::printf("[ impaired ] %s: %llu + %llu datagrams hit\n", what,
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::A)),
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::B)));
  }

  // A relay in the client's namespace, in front of the server.
  std::string relay_to_server(std::chrono::milliseconds delay) {
    NetnsPair::Enter in(*net_, NetnsPair::B);
    relay_ = std::make_unique<UdpRelay>(
        SocketAddress::parse(host_->server_address()),
        UdpRelay::Options{.bind_address = net_->address(NetnsPair::B), .delay = delay, .observer = {}});
    return net_->address(NetnsPair::B) + ":" + std::to_string(relay_->front_address().port());
  }

  void fifty_handshakes() {
    constexpr std::uint64_t kHandshakes = 50;
    constexpr std::uint64_t kMaxRetries = 3;
    const auto started = std::chrono::steady_clock::now();
    const Handshakes h = host_->handshakes(host_->server_address(), kHandshakes, kMaxRetries, 180s);
    for (const auto& e : h.ended) {
      EXPECT_TRUE(e.reason == "timed out" || e.reason == "reset by peer")
          << "a handshake failed otherwise: " << e.reason;
      if (e.code) {
        EXPECT_EQ(*e.code, 1u) << e.reason;
      }
      std::printf("[ impaired ] attempt ended with \"%s\"; trying again\n", e.reason.c_str());
    }
    EXPECT_EQ(h.completed, kHandshakes);
    EXPECT_LE(h.retried, kMaxRetries);
    std::printf("[ impaired ] %llu handshakes in %lld ms, %llu retried after a time-out or reset\n",
                static_cast<unsigned long long>(h.completed),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()),
                static_cast<unsigned long long>(h.retried));
  }

  // Five seconds of silence. What the sockets had queued before the rules
  // went in still reaches the reader in the first moments; after that
  // nothing may arrive.
  void blackhole(std::uint64_t total) {
    ASSERT_TRUE(host_->wait_received(total / 3, 60s));
    set_rules(kBlackhole);
    const auto stalled_at = host_->received();
    std::this_thread::sleep_for(1s);
    const auto drained_at = host_->received();
    std::this_thread::sleep_for(4s);
    print_hits("blackhole");
    std::printf("[ impaired ] %llu bytes reached the reader during the blackhole (queued before it)\n",
                static_cast<unsigned long long>(host_->received() - stalled_at));
    EXPECT_LT(drained_at - stalled_at, total / 3);
    EXPECT_LT(host_->received() - stalled_at, total / 3);
    EXPECT_LE(host_->received(), drained_at + 65536);
    EXPECT_GT(net_->counted_packets(NetnsPair::A) + net_->counted_packets(NetnsPair::B), 0u);
    set_rules("");
  }

  void rebind(std::uint64_t total) {
    ASSERT_TRUE(host_->wait_received(total / 3, 60s));
    NetnsPair::Enter in(*net_, NetnsPair::B);  // the new socket belongs there
    relay_->rebind();
  }

  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<ImpairedHost> host_;
  std::unique_ptr<UdpRelay> relay_;
};

TEST_P(Impaired, Scenario) {
  const Scenario& s = *GetParam().scenario;
  set_rules(s.rules);
  if (s.bytes == 0) {
    fifty_handshakes();
    print_hits(s.name);
    return;
  }
  const std::string to = s.relay ? relay_to_server(*s.relay) : host_->server_address();
  const auto first_port = relay_ ? relay_->back_address().port() : 0;
  const auto outcome = host_->transfer(to, s.bytes, s.limit, [&] {
    if (s.midway == Midway::Blackhole) blackhole(s.bytes);
    if (s.midway == Midway::Rebind) rebind(s.bytes);
  });
  print_hits(s.name);
  if (s.midway == Midway::Rebind) {
    EXPECT_NE(relay_->back_address().port(), first_port);
  }
  if (!s.may_close || !outcome.closed) {
    EXPECT_TRUE(outcome.complete) << (outcome.closed ? outcome.reason : "incomplete");
  } else {
    EXPECT_FALSE(outcome.reason.empty()) << "a connection ended without a reason";
  }
}

std::string name_of(const ::testing::TestParamInfo<Param>& info) { return info.param.scenario->name; }

INSTANTIATE_TEST_SUITE_P(Engine, Impaired, ::testing::ValuesIn(over(Host::Engine)), name_of);
INSTANTIATE_TEST_SUITE_P(CInterface, Impaired, ::testing::ValuesIn(over(Host::CInterface)), name_of);

}  // namespace
}  // namespace hq::testing

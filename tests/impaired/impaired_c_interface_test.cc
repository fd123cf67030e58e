// Two runtimes driven through the C interface only, one in each network
// namespace of a veth pair, with the link made worse: random loss and
// corruption by nftables, a blackhole in the middle of a transfer, a fixed
// delay and a NAT-style rebinding of the client through an in-test UDP
// relay. Endpoints are opened on a thread that entered the namespace, so
// their sockets live there. The stream's bytes are checked by checksum
// against what was sent, and each host's event stream by the EventChecker:
// a transfer arrives intact or its connection ends with a reason, never
// with wrong bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "impaired/netns_pair.h"
#include "support/c_host.h"
#include "support/c_stream_transfer.h"
#include "support/udp_relay.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kTwentyMegabytes = 20'000'000;
constexpr std::uint64_t kTenMegabytes = 10'000'000;

constexpr const char* kLoss30 = "meta l4proto udp numgen random mod 100 < 30 counter drop";
constexpr const char* kLoss2 = "meta l4proto udp numgen random mod 100 < 2 counter drop";
// A byte inside the QUIC packet (past the UDP header and a short header's
// connection ID), set on 2% of the datagrams.
constexpr const char* kCorrupt2 = "meta l4proto udp numgen random mod 100 < 2 counter @th,200,8 set 0x55";
constexpr const char* kBlackhole = "meta l4proto udp counter drop";

struct Outcome {
  bool complete = false;  // every byte with the right checksum, then FIN
  bool closed = false;    // the connection ended instead
  std::string reason;
};

class ImpairedC : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = NetnsPair::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << "impaired-network tests skipped: " << why;
    net_ = std::make_unique<NetnsPair>();
    server_ = std::make_unique<CHost>();
    client_ = std::make_unique<CHost>();
    {
      NetnsPair::Enter in(*net_, NetnsPair::A);
      listener_ = server_->open_endpoint(seed_of_fill(1), true, &port_, net_->address(NetnsPair::A) + ":0");
    }
    {
      NetnsPair::Enter in(*net_, NetnsPair::B);
      dialer_ = client_->open_endpoint(seed_of_fill(2), false, nullptr, net_->address(NetnsPair::B) + ":0");
    }
    ASSERT_NE(listener_, 0u);
    ASSERT_NE(dialer_, 0u);
    server_->set_hook(
        [this](const halvora_quic_event& e, std::span<const std::uint8_t> p) { receiver_.on_event(e, p); });
  }

  void TearDown() override {
    if (!net_) return;
    // A clear link for the closes, then both endpoints end everything.
    net_->set_input_rules(NetnsPair::A, "");
    net_->set_input_rules(NetnsPair::B, "");
    halvora_quic_endpoint_close(client_->runtime(), dialer_);
    halvora_quic_endpoint_close(server_->runtime(), listener_);
    for (auto* host : {client_.get(), server_.get()}) {
      EXPECT_TRUE(host->wait_for(
          [host] { return host->checker().events_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED) >= 1; }, 30s));
      for (const auto& v : host->checker().violations()) ADD_FAILURE() << v;
      for (const auto& o : host->checker().open_objects()) ADD_FAILURE() << "no closed event for " << o;
    }
    client_.reset();
    server_.reset();
    relay_.reset();
    net_.reset();
  }

  std::string server_address() const { return net_->address(NetnsPair::A) + ":" + std::to_string(port_); }

  // A relay in the client's namespace, in front of the server.
  std::string relay_to_server(std::chrono::milliseconds delay) {
    NetnsPair::Enter in(*net_, NetnsPair::B);
    relay_ = std::make_unique<UdpRelay>(
        SocketAddress::parse(server_address()),
        UdpRelay::Options{.bind_address = net_->address(NetnsPair::B), .delay = delay, .observer = {}});
    return net_->address(NetnsPair::B) + ":" + std::to_string(relay_->front_address().port());
  }

  void print_hits(const char* what) const {
    std::printf("[ impaired ] %s: %llu + %llu datagrams hit\n", what,
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::A)),
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::B)));
  }

  // Connects, sends `total` pattern bytes on a send-only stream and waits
  // until the server saw their end or the connection's. `during` runs on
  // the test thread while the transfer is under way.
  Outcome transfer(const std::string& to, std::uint64_t total, std::chrono::seconds limit,
                   const std::function<void()>& during = {}) {
    const auto started = std::chrono::steady_clock::now();
    auto& client_events = client_->checker();
    const auto connected_before = client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    const auto closed_before = client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
    const auto conn = client_->connect(dialer_, to);
    if (conn == 0) return {};
    client_->wait_for(
        [&] {
          return client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) > connected_before ||
                 client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED) > closed_before;
        },
        limit);
    if (client_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) == connected_before) {
      ADD_FAILURE() << "no handshake";
      halvora_quic_connection_close(client_->runtime(), conn, 0, "no handshake");
      return {};
    }
    const auto stream = client_->open_stream(conn, false);
    if (stream == 0) return {};
    Outcome outcome;
    {
      StreamSender sender(client_->runtime(), stream, total);
      if (during) during();
      const bool ended =
          server_->wait_for([&] { return receiver_.finished() || receiver_.connection_closed(); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                limit - (std::chrono::steady_clock::now() - started)));
      EXPECT_TRUE(ended) << "transfer did not end in " << limit.count() << " s; " << receiver_.received()
                         << " of " << total << " bytes arrived";
      if (receiver_.finished()) {
        EXPECT_EQ(receiver_.received(), total);
        EXPECT_EQ(receiver_.checksum(), pattern_checksum(total)) << "the bytes differ from what was sent";
        outcome.complete = receiver_.received() == total && receiver_.checksum() == pattern_checksum(total);
      }
      outcome.closed = receiver_.connection_closed();
      outcome.reason = receiver_.close_reason();
      if (!receiver_.finished() && sender.failure() != 0)
        std::printf("[ transfer ] sender stopped with %d\n", sender.failure());
    }
    halvora_quic_connection_close(client_->runtime(), conn, 0, "done");
    // The server's side ends too before the next transfer starts: by the
    // close, or, when loss took the close packet, by the 30 s idle time-out.
    auto& server_events = server_->checker();
    EXPECT_TRUE(server_->wait_for(
        [&] {
          return server_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CLOSED) >=
                 server_events.events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
        },
        45s));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("[ transfer ] %llu of %llu bytes in %lld ms, %s\n",
                static_cast<unsigned long long>(receiver_.received()), static_cast<unsigned long long>(total),
                static_cast<long long>(ms.count()),
                outcome.complete ? "complete, checksum matches"
                                 : (outcome.closed ? ("closed: " + outcome.reason).c_str() : "incomplete"));
    return outcome;
  }

  // Waits until the server received `bytes`, at most `limit`.
  bool wait_received(std::uint64_t bytes, std::chrono::seconds limit) {
    return server_->wait_for([&] { return receiver_.received() >= bytes || receiver_.ended(); }, limit) &&
           receiver_.received() >= bytes;
  }

  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<CHost> server_, client_;
  std::unique_ptr<UdpRelay> relay_;
  StreamReceiver receiver_;
  std::uint64_t listener_ = 0, dialer_ = 0;
  std::uint16_t port_ = 0;
};

// At 30% loss each way a handshake can still run out of time: before the
// first round trip the retransmission timer starts at about 1 s and doubles
// (1 + 2 + 4 + 8 + 16 s is past the 30 s idle time-out), so about one
// attempt in 250 ends with code 1 "timed out", or with "reset by peer" when
// the server, having heard nothing for its idle time, forgot the attempt
// first and answers the client's next packet with a stateless reset. Such
// an attempt must end one of these ways and no other, and is tried again,
// as a host would; every one of the 50 must end up established at the
// server, with few retries.
TEST_F(ImpairedC, FiftyHandshakesUnderThirtyPercentLossEachWay) {
  constexpr std::uint64_t kHandshakes = 50;
  constexpr std::uint64_t kMaxRetries = 3;
  net_->set_input_rules(NetnsPair::A, kLoss30);
  net_->set_input_rules(NetnsPair::B, kLoss30);
  std::mutex mutex;  // outlives the hook, which is cleared below
  std::vector<std::pair<std::uint64_t, std::string>> ended;
  client_->set_hook([&](const halvora_quic_event& e, std::span<const std::uint8_t> p) {
    if (e.kind != HALVORA_QUIC_EVENT_CONNECTION_CLOSED) return;
    std::lock_guard lock(mutex);
    ended.emplace_back(e.code, std::string(p.begin(), p.end()));
  });
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kHandshakes; ++i) ASSERT_NE(client_->connect(dialer_, server_address()), 0u);
  const auto accepted = [&] {
    return server_->checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  };
  const auto ended_count = [&] {
    std::lock_guard lock(mutex);
    return ended.size();
  };
  std::size_t retried = 0;
  const auto deadline = started + 180s;
  while (accepted() < kHandshakes && std::chrono::steady_clock::now() < deadline && retried <= kMaxRetries) {
    server_->wait_for([&] { return accepted() >= kHandshakes || ended_count() > retried; }, 1s);
    std::lock_guard lock(mutex);
    for (; retried < ended.size(); ++retried) {
      EXPECT_EQ(ended[retried].first, 1u);
      const std::string& reason = ended[retried].second;
      EXPECT_TRUE(reason.find("timed out") != std::string::npos ||
                  reason.find("reset by peer") != std::string::npos)
          << reason;
      std::printf("[ impaired ] attempt ended with \"%s\"; trying again\n", reason.c_str());
      EXPECT_NE(client_->connect(dialer_, server_address()), 0u);
    }
  }
  client_->set_hook({});
  EXPECT_EQ(accepted(), kHandshakes);
  EXPECT_LE(retried, kMaxRetries);
  std::printf(
      "[ impaired ] 50 handshakes under 30%% loss each way in %lld ms, %zu retried after a time-out or "
      "reset\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count()),
      retried);
  print_hits("30% loss");
}

TEST_F(ImpairedC, TransfersUnderRandomLossAndCorruption) {
  struct Case {
    const char* name;
    const char* rules;
    bool must_complete;  // corruption may end the connection instead, with a reason
  };
  const Case cases[] = {
      {"2% loss each way", kLoss2, true},
      {"2% corruption each way", kCorrupt2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_.reset();
    net_->set_input_rules(NetnsPair::A, c.rules);
    net_->set_input_rules(NetnsPair::B, c.rules);
    const auto outcome = transfer(server_address(), kTwentyMegabytes, 180s);
    print_hits(c.name);
    if (c.must_complete || !outcome.closed) {
      EXPECT_TRUE(outcome.complete) << outcome.reason;
    } else {
      EXPECT_FALSE(outcome.reason.empty()) << "a connection ended without a reason";
    }
  }
}

TEST_F(ImpairedC, AFiveSecondBlackholeMidTransferIsRiddenOut) {
  const auto total = kTwentyMegabytes;
  const auto outcome = transfer(server_address(), total, 120s, [&] {
    ASSERT_TRUE(wait_received(total / 3, 60s));
    net_->set_input_rules(NetnsPair::A, kBlackhole);
    net_->set_input_rules(NetnsPair::B, kBlackhole);
    const auto stalled_at = receiver_.received();
    // The scenario: five seconds of silence.
    std::this_thread::sleep_for(5s);
    const auto during = receiver_.received() - stalled_at;
    print_hits("blackhole");
    std::printf("[ impaired ] %llu bytes reached the host during the blackhole (queued before it)\n",
                static_cast<unsigned long long>(during));
    EXPECT_GT(net_->counted_packets(NetnsPair::A) + net_->counted_packets(NetnsPair::B), 0u);
    EXPECT_LT(during, total / 3);
    net_->set_input_rules(NetnsPair::A, "");
    net_->set_input_rules(NetnsPair::B, "");
  });
  EXPECT_TRUE(outcome.complete) << outcome.reason;
}

TEST_F(ImpairedC, TenMegabytesOverAHundredMillisecondDelay) {
  const auto to = relay_to_server(100ms);
  const auto outcome = transfer(to, kTenMegabytes, 120s);
  EXPECT_TRUE(outcome.complete) << outcome.reason;
}

TEST_F(ImpairedC, TheClientsPortChangesMidTransfer) {
  const auto total = kTwentyMegabytes;
  const auto to = relay_to_server(0ms);
  const auto first_port = relay_->back_address().port();
  const auto outcome = transfer(to, total, 120s, [&] {
    ASSERT_TRUE(wait_received(total / 3, 60s));
    NetnsPair::Enter in(*net_, NetnsPair::B);  // the new socket belongs there
    relay_->rebind();
  });
  EXPECT_NE(relay_->back_address().port(), first_port);
  EXPECT_TRUE(outcome.complete) << outcome.reason;
}

}  // namespace
}  // namespace hq::testing

// The engine across a real veth link between two network namespaces, with
// the link made worse: random loss and corruption by nftables, a blackhole
// in the middle of a transfer, a fixed delay and a NAT-style rebinding of
// the client through an in-test UDP relay. Stream bytes carry a pattern, so
// any wrong byte is seen; a transfer either arrives intact or ends with a
// connection error, never with wrong bytes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "impaired/netns_pair.h"
#include "support/byte_pattern.h"
#include "support/engine_endpoints.h"
#include "support/udp_relay.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;
using quic::Connection;
using quic::ConnectionError;
using quic::Endpoint;

struct Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> wrong_byte{false};
};

struct Outcome {
  bool complete = false;  // every byte, then the end of the stream
  std::optional<ConnectionError> error;
};

class Impaired : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = NetnsPair::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << "impaired-network tests skipped: " << why;
    net_ = std::make_unique<NetnsPair>();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    {
      NetnsPair::Enter in(*net_, NetnsPair::A);
      server_ = make_engine_endpoint(io_, *identity_of_fill(1), true, net_->address(NetnsPair::A));
    }
    {
      NetnsPair::Enter in(*net_, NetnsPair::B);
      client_ = make_engine_endpoint(io_, *identity_of_fill(2), false, net_->address(NetnsPair::B));
    }
  }

  void TearDown() override {
    if (server_) server_->close(0, "test over");
    if (client_) client_->close(0, "test over");
    for (auto& ep : {server_, client_}) {
      if (!ep) continue;
      asio::co_spawn(
          ep->executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future)
          .wait_for(5s);
    }
    relay_.reset();
    server_.reset();
    client_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    net_.reset();
  }

  quic::UdpAddress server_address() {
    std::error_code ec;
    return server_->local_address(ec);
  }

  // A relay in the client's namespace, in front of the server.
  quic::UdpAddress relay_to_server(std::chrono::milliseconds delay) {
    NetnsPair::Enter in(*net_, NetnsPair::B);
    auto target =
        SocketAddress::parse(net_->address(NetnsPair::A) + ":" + std::to_string(server_address().port()));
    relay_ = std::make_unique<UdpRelay>(
        target,
        UdpRelay::Options{.bind_address = net_->address(NetnsPair::B), .delay = delay, .observer = {}});
    return quic::UdpAddress(asio::ip::make_address(net_->address(NetnsPair::B)),
                            relay_->front_address().port());
  }

  // Connects and waits for the handshake; null with the error on failure.
  std::future<std::pair<std::shared_ptr<Connection>, std::optional<ConnectionError>>> connect(
      const quic::UdpAddress& to) {
    auto ep = client_;
    return asio::co_spawn(
        ep->executor(),
        [ep,
         to]() -> asio::awaitable<std::pair<std::shared_ptr<Connection>, std::optional<ConnectionError>>> {
          auto o = ep->connect(to, "halvora.local");
          if (!o.connection)
            co_return std::pair{nullptr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, o.error}};
          auto err = co_await o.connection->handshake();
          co_return std::pair{err ? nullptr : o.connection, err};
        },
        asio::use_future);
  }

  // Accepts `count` connections and completes their handshakes (failures
  // are counted, not kept).
  std::future<int> accept_handshakes(int count) {
    auto ep = server_;
    return asio::co_spawn(
        ep->executor(),
        [ep, count]() -> asio::awaitable<int> {
          auto done = std::make_shared<std::atomic<int>>(0);
          for (int i = 0; i < count; ++i) {
            auto c = co_await ep->accept();
            if (!c) break;
            asio::co_spawn(
                ep->executor(),
                [c, done]() -> asio::awaitable<void> {
                  if (!co_await c->handshake()) ++*done;
                  co_await c->closed();
                },
                asio::detached);
          }
          co_return count;
        },
        asio::use_future);
  }

  // Sends `total` pattern bytes from a client connection to `to` on one
  // stream and reads them at the server, checking each byte. `during` runs
  // on the test thread while the transfer is under way, with the progress.
  Outcome transfer(const quic::UdpAddress& to, std::uint64_t total, std::chrono::seconds limit,
                   const std::function<void(const Progress&)>& during = {}) {
    auto progress = std::make_shared<Progress>();
    auto ep = server_;
    auto server_side = asio::co_spawn(
        ep->executor(),
        [ep, progress, total]() -> asio::awaitable<Outcome> {
          auto c = co_await ep->accept();
          if (!c) co_return Outcome{false, ConnectionError{}};
          if (auto err = co_await c->handshake()) co_return Outcome{false, *err};
          auto bi = co_await c->accept_bi();
          if (!bi.ok()) co_return Outcome{false, bi.error()};
          std::uint64_t at = 0;
          for (;;) {
            auto r = co_await bi.value().recv.read(65536);
            if (r.kind == quic::ReadResult::Kind::End) co_return Outcome{at == total, std::nullopt};
            if (r.kind != quic::ReadResult::Kind::Data) co_return Outcome{false, co_await c->closed()};
            for (auto b : r.data) {
              if (b != pattern_byte(at++)) progress->wrong_byte = true;
            }
            progress->received = at;
          }
        },
        asio::use_future);

    auto connected = connect(to);
    if (connected.wait_for(limit) != std::future_status::ready) return Outcome{false, ConnectionError{}};
    // Named, not bound: lambdas below capture conn (clang 14 cannot capture
    // a structured binding).
    auto [connection, err] = connected.get();
    std::shared_ptr<Connection> conn = std::move(connection);
    if (!conn) return Outcome{false, err};
    auto client_side = asio::co_spawn(
        conn->executor(),
        [conn, total]() -> asio::awaitable<void> {
          auto bi = co_await conn->open_bi();
          if (!bi.ok()) co_return;
          std::vector<std::uint8_t> chunk(65536);
          for (std::uint64_t at = 0; at < total;) {
            const auto n = std::min<std::uint64_t>(chunk.size(), total - at);
            fill_pattern({chunk.data(), n}, at);
            auto w = co_await bi.value().send.write_all({chunk.data(), n});
            if (w.error) co_return;
            at += n;
          }
          bi.value().send.finish();
          co_await bi.value().send.stopped();
          // The reader's end must arrive before the client goes away.
          co_await conn->closed();
        },
        asio::use_future);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (during) during(*progress);
    if (server_side.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "transfer did not finish in " << limit.count() << " s; " << progress->received
                    << " of " << total << " bytes arrived";
      conn->close(0, "timed out");
      server_->close(0, "timed out");
      server_side.wait_for(10s);
      client_side.wait_for(10s);
      return Outcome{};
    }
    auto outcome = server_side.get();
    EXPECT_FALSE(progress->wrong_byte) << "a byte differed from what was sent";
    conn->close(0, "done");
    client_side.wait_for(10s);
    std::printf(
        "[ transfer ] %llu of %llu bytes, %s\n", static_cast<unsigned long long>(progress->received.load()),
        static_cast<unsigned long long>(total),
        outcome.complete ? "complete" : (outcome.error ? outcome.error->text().c_str() : "incomplete"));
    return outcome;
  }

  // Waits until `p` reached `bytes`, at most `limit`.
  static bool wait_progress(const Progress& p, std::uint64_t bytes, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.received < bytes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::unique_ptr<NetnsPair> net_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<Endpoint> server_, client_;
  std::unique_ptr<UdpRelay> relay_;
};

constexpr const char* kLoss30 = "meta l4proto udp numgen random mod 100 < 30 counter drop";
constexpr const char* kLoss2 = "meta l4proto udp numgen random mod 100 < 2 counter drop";
// A byte inside the QUIC packet (past the UDP header and a short header's
// connection ID), set on 2% of the datagrams.
constexpr const char* kCorrupt2 = "meta l4proto udp numgen random mod 100 < 2 counter @th,200,8 set 0x55";

// A handshake that runs out of time under this loss (its retransmission
// timer starts at about 1 s and doubles, past the 30 s idle time-out) must
// end with "timed out", or with "reset by peer" when the server timed out
// first and answers the client's next packet with a stateless reset, and
// nothing else; it is tried again, and all 50 must complete with few
// retries.
TEST_F(Impaired, FiftyHandshakesUnderThirtyPercentLossEachWay) {
  constexpr int kHandshakes = 50;
  constexpr int kMaxRetries = 3;
  net_->set_input_rules(NetnsPair::A, kLoss30);
  net_->set_input_rules(NetnsPair::B, kLoss30);
  auto accepted = accept_handshakes(kHandshakes);
  std::vector<std::future<std::pair<std::shared_ptr<Connection>, std::optional<ConnectionError>>>> attempts;
  for (int i = 0; i < kHandshakes; ++i) attempts.push_back(connect(server_address()));
  int completed = 0, retried = 0;
  std::vector<std::shared_ptr<Connection>> live;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    ASSERT_EQ(attempts[i].wait_for(120s), std::future_status::ready);
    auto [conn, err] = attempts[i].get();
    if (conn) {
      ++completed;
      live.push_back(conn);
      continue;
    }
    EXPECT_TRUE(err->text() == "timed out" || err->text() == "reset by peer")
        << "a handshake failed otherwise: " << err->text();
    std::printf("[ impaired ] attempt ended with \"%s\"; trying again\n", err->text().c_str());
    if (++retried > kMaxRetries) break;
    attempts.push_back(connect(server_address()));
  }
  EXPECT_EQ(completed, kHandshakes);
  EXPECT_LE(retried, kMaxRetries);
  std::printf("[ impaired ] 30%% loss: %llu + %llu datagrams dropped, %d retried after a time-out or reset\n",
              static_cast<unsigned long long>(net_->counted_packets(NetnsPair::A)),
              static_cast<unsigned long long>(net_->counted_packets(NetnsPair::B)), retried);
  EXPECT_EQ(accepted.wait_for(30s), std::future_status::ready);
}

TEST_F(Impaired, TransfersUnderRandomLossAndCorruption) {
  struct Case {
    const char* name;
    const char* rules;
    bool must_complete;  // corruption may end the connection instead, with a reason
  };
  const Case cases[] = {
      {"2% loss each way", kLoss2, true},
      {"2% corruption each way", kCorrupt2, false},
  };
  constexpr std::uint64_t kBytes = 20'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_->set_input_rules(NetnsPair::A, c.rules);
    net_->set_input_rules(NetnsPair::B, c.rules);
    auto outcome = transfer(server_address(), kBytes, 180s);
    std::printf("[ impaired ] %s: %llu + %llu datagrams hit\n", c.name,
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::A)),
                static_cast<unsigned long long>(net_->counted_packets(NetnsPair::B)));
    if (c.must_complete || !outcome.error) {
      EXPECT_TRUE(outcome.complete) << (outcome.error ? outcome.error->text() : "no error");
    } else {
      EXPECT_FALSE(outcome.error->text().empty());
    }
  }
}

TEST_F(Impaired, AFiveSecondBlackholeMidTransferIsRiddenOut) {
  constexpr std::uint64_t kBytes = 20'000'000;
  auto outcome = transfer(server_address(), kBytes, 120s, [&](const Progress& p) {
    ASSERT_TRUE(wait_progress(p, kBytes / 3, 60s));
    net_->set_input_rules(NetnsPair::A, "meta l4proto udp counter drop");
    net_->set_input_rules(NetnsPair::B, "meta l4proto udp counter drop");
    const auto stalled_at = p.received.load();
    // The scenario: five seconds of silence. What the sockets had queued
    // before the rules went in still reaches the reader in the first
    // moments; after that nothing may arrive.
    std::this_thread::sleep_for(1s);
    const auto drained_at = p.received.load();
    std::this_thread::sleep_for(4s);
    EXPECT_LT(drained_at - stalled_at, kBytes / 3);
    EXPECT_LE(p.received.load(), drained_at + 65536);
    EXPECT_GT(net_->counted_packets(NetnsPair::A) + net_->counted_packets(NetnsPair::B), 0u);
    net_->set_input_rules(NetnsPair::A, "");
    net_->set_input_rules(NetnsPair::B, "");
  });
  EXPECT_TRUE(outcome.complete) << (outcome.error ? outcome.error->text() : "incomplete");
}

TEST_F(Impaired, TenMegabytesOverAHundredMillisecondDelay) {
  auto to = relay_to_server(100ms);
  auto outcome = transfer(to, 10'000'000, 120s);
  EXPECT_TRUE(outcome.complete) << (outcome.error ? outcome.error->text() : "incomplete");
}

TEST_F(Impaired, TheClientsPortChangesMidTransfer) {
  constexpr std::uint64_t kBytes = 20'000'000;
  auto to = relay_to_server(0ms);
  const auto first_port = relay_->back_address().port();
  auto outcome = transfer(to, kBytes, 120s, [&](const Progress& p) {
    ASSERT_TRUE(wait_progress(p, kBytes / 3, 60s));
    NetnsPair::Enter in(*net_, NetnsPair::B);  // the new socket belongs there
    relay_->rebind();
  });
  EXPECT_NE(relay_->back_address().port(), first_port);
  EXPECT_TRUE(outcome.complete) << (outcome.error ? outcome.error->text() : "incomplete");
}

}  // namespace
}  // namespace hq::testing

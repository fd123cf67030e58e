// The engine's timers on a clock the test moves: a connection on loopback,
// real ngtcp2 and TLS, whose client endpoint reads a clock that runs with
// the steady clock plus the jumps the test makes. The idle time-out then
// fires when the test moves the clock past it, not after thirty seconds.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "identity/identity.h"
#include "quic/clock.h"
#include "quic/endpoint.h"
#include "transport/tls_config.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::quic {
namespace {

using namespace std::chrono_literals;

// The steady clock, ahead by what the test added.
class ControlledClock final : public EngineClock {
 public:
  ngtcp2_tstamp now() const override { return now_tstamp() + ahead_.load(); }
  Clock::time_point steady_at(ngtcp2_tstamp ts) const override {
    const ngtcp2_tstamp ahead = ahead_.load();
    return from_tstamp(ts > ahead ? ts - ahead : 0);
  }
  void advance(std::chrono::nanoseconds by) { ahead_ += static_cast<ngtcp2_tstamp>(by.count()); }

 private:
  std::atomic<ngtcp2_tstamp> ahead_{0};
};

class EngineClockTest : public ::testing::Test {
 protected:
  EngineClockTest() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EngineClockTest() override {
    for (auto& ep : endpoints_) ep->close(0, "test over");
    for (auto& ep : endpoints_) on_strand(ep->executor(), [] {});
    endpoints_.clear();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Endpoint> endpoint(std::uint8_t seed, bool accept,
                                     std::shared_ptr<const EngineClock> clock) {
    std::array<std::uint8_t, Seed::kSize> bytes;
    bytes.fill(seed);
    auto id = identity_from_seed(Seed(std::span<const std::uint8_t, Seed::kSize>(bytes)));
    EXPECT_TRUE(id.ok());
    const auto policy = transport::TrustPolicy::allow_any_rpk();
    std::shared_ptr<const ServerConfig> server;
    if (accept) {
      auto cfg = transport::build_server_tls_config(settings_, *id.value(), policy);
      EXPECT_TRUE(cfg.ok());
      server = std::make_shared<ServerConfig>(ServerConfig{cfg.value().tls, cfg.value().transport});
    }
    std::error_code ec;
    auto ep = Endpoint::create(io_, UdpAddress(asio::ip::make_address("127.0.0.1"), 0), false, server, ec,
                               std::move(clock));
    EXPECT_FALSE(ec) << ec.message();
    auto ccfg = transport::build_client_tls_config(settings_, *id.value(), policy);
    EXPECT_TRUE(ccfg.ok());
    ep->set_default_client_config(
        std::make_shared<ClientConfig>(ClientConfig{ccfg.value().tls, ccfg.value().transport}));
    endpoints_.push_back(ep);
    return ep;
  }

  // Runs `coro` on `ex` and waits for it, at most `limit` of real time.
  template <class T>
  std::optional<T> await_on(const asio::any_io_executor& ex, asio::awaitable<T> coro,
                            std::chrono::milliseconds limit = 10s) {
    auto done = asio::co_spawn(ex, std::move(coro), asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
  // Runs `f` on `ex` once what was posted there before has run.
  template <class F>
  void on_strand(const asio::any_io_executor& ex, F f) {
    await_on(ex, [f]() -> asio::awaitable<bool> {
      f();
      co_return true;
    }());
  }

  // Waits until everything `conn` sent is acknowledged, so that no round
  // trip spans a jump of the clock (ngtcp2 would take the jump for one).
  bool settled(const std::shared_ptr<Connection>& conn) {
    auto done = await_on(conn->executor(), [conn]() -> asio::awaitable<bool> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (conn->bytes_in_flight() != 0) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return true;
    }());
    return done && *done;
  }

  transport::TransportSettings settings_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

TEST_F(EngineClockTest, TheIdleTimeoutFiresWhenTheClockPassesIt) {
  ASSERT_TRUE(settings_.max_idle_timeout);
  const auto idle = *settings_.max_idle_timeout;
  const auto started = std::chrono::steady_clock::now();
  auto clock = std::make_shared<ControlledClock>();
  auto server_ep = endpoint(1, true, nullptr);
  auto client_ep = endpoint(2, false, clock);
  std::error_code ec;
  const UdpAddress to = server_ep->local_address(ec);
  ASSERT_FALSE(ec);

  auto accepted = asio::co_spawn(
      server_ep->executor(),
      [server_ep]() -> asio::awaitable<std::shared_ptr<Connection>> {
        co_return co_await server_ep->accept();
      },
      asio::use_future);
  auto client =
      await_on(client_ep->executor(), [client_ep, to]() -> asio::awaitable<std::shared_ptr<Connection>> {
        auto o = client_ep->connect(to, "halvora.local");
        if (!o.connection || co_await o.connection->handshake()) co_return nullptr;
        co_return o.connection;
      }());
  ASSERT_TRUE(client && *client);
  auto conn = *client;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);

  // Short of the time-out the connection lives on: the keep-alive it sends
  // meanwhile is answered, which starts the idle period anew.
  ASSERT_TRUE(settled(conn));
  clock->advance(idle - 1s);
  client_ep->clock_moved();
  bool ended = true;
  on_strand(conn->executor(), [&] { ended = conn->ended(); });
  EXPECT_FALSE(ended) << "ended before the idle timeout";

  // Past it, the connection ends at once and silently, as after a real wait.
  ASSERT_TRUE(settled(conn));
  clock->advance(idle + 1s);
  client_ep->clock_moved();
  auto error = await_on(
      conn->executor(), [conn]() -> asio::awaitable<ConnectionError> { co_return co_await conn->closed(); }(),
      5s);
  ASSERT_TRUE(error) << "no time-out after the clock passed the idle timeout";
  EXPECT_EQ(error->kind, ConnectionError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, idle / 2) << "waited for the wall clock";
}

}  // namespace
}  // namespace hq::quic

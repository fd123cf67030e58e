// One hostile machine against an endpoint that accepts connections, scaled
// down: Initials that follow Retries and fall silent, from many ports of
// one address, and short-header junk. The caps hold, Retry is sent, a
// stranger's connection from another address completes meanwhile, and every
// silent attempt is gone by the handshake limit.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "support/engine_pair.h"
#include "support/initial_flood.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

class IncomingFlood : public quic::testing::EngineFixture {
 protected:
  quic::Endpoint::Stats stats_of(const std::shared_ptr<quic::Endpoint>& ep) {
    return asio::co_spawn(
               ep->executor(), [ep]() -> asio::awaitable<quic::Endpoint::Stats> { co_return ep->stats(); },
               asio::use_future)
        .get();
  }
};

TEST_F(IncomingFlood, OneMachineCannotCrowdOutAnother) {
  auto server = make_endpoint(identity_of_fill(1), Options{.accept = true});
  quic::IncomingLimits limits;
  limits.handshake_timeout = 2s;
  asio::co_spawn(
      server->executor(),
      [server, limits]() -> asio::awaitable<void> {
        server->set_incoming_limits(limits);
        co_return;
      },
      asio::use_future)
      .get();
  // The host accepts everything; the silent attempts fail by themselves.
  std::atomic<int> established{0};
  asio::co_spawn(
      server->executor(),
      [server, &established]() -> asio::awaitable<void> {
        while (auto c = co_await server->accept()) {
          asio::co_spawn(
              server->executor(),
              [c, &established]() -> asio::awaitable<void> {
                if (!co_await c->handshake()) ++established;
              },
              asio::detached);
        }
      },
      asio::detached);
  std::error_code ec;
  const auto target = server->local_address(ec);
  ASSERT_FALSE(ec);

  FloodPlan plan;
  plan.server = target;
  plan.ports = 64;
  plan.threads = 2;
  plan.initials = 1500;  // more than the places for attempts
  plan.initials_per_second = 1500;
  plan.junk = 600;
  plan.junk_per_second = 600;
  InitialFlood flood(client_tls_of(*identity_of_fill(7)), plan);
  flood.start();

  // A stranger from another address, half-way through.
  while (flood.counts().initials_sent < plan.initials / 2 && !flood.done()) {
    std::this_thread::sleep_for(1ms);
  }
  auto client_ep = make_endpoint(identity_of_fill(2), Options{});
  auto legit = asio::co_spawn(
      client_ep->executor(),
      [client_ep, target]() -> asio::awaitable<bool> {
        auto o = client_ep->connect(target, "halvora.local");
        if (!o.connection) co_return false;
        co_return !(co_await o.connection->handshake());
      },
      asio::use_future);

  std::uint64_t most_half_open = 0;
  while (!flood.done()) {
    most_half_open = std::max(most_half_open, stats_of(server).half_open);
    std::this_thread::sleep_for(2ms);
  }
  flood.wait();
  ASSERT_EQ(legit.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(legit.get());

  const auto& c = flood.counts();
  auto s = stats_of(server);
  std::printf(
      "initials %lu retries %lu/%lu followed %lu; server: half-open at most %lu, refused %lu, "
      "resets %lu (limited %lu); flood bytes out %lu in %lu\n",
      (unsigned long)c.initials_sent.load(), (unsigned long)c.retries_received.load(),
      (unsigned long)s.retries_sent, (unsigned long)c.retries_followed.load(), (unsigned long)most_half_open,
      (unsigned long)s.initials_refused, (unsigned long)s.stateless_resets_sent,
      (unsigned long)s.stateless_resets_limited, (unsigned long)c.bytes_sent.load(),
      (unsigned long)c.bytes_received.load());
  EXPECT_EQ(c.initials_sent, plan.initials);
  EXPECT_GT(s.retries_sent, 0u);
  EXPECT_GT(c.retries_followed, 0u);
  EXPECT_LE(most_half_open, limits.max_total);
  EXPECT_GT(s.initials_refused, 0u);  // validated, but no place left
  EXPECT_EQ(s.retry_tokens_refused, 0u);
  EXPECT_GT(c.resets_received, 0u);
  EXPECT_LE(c.resets_received, c.junk_sent);
  EXPECT_EQ(c.resets_not_smaller, 0u);

  // Every silent attempt is gone once the handshake limit has passed for
  // the last one (the deadline is far beyond it).
  const auto until = std::chrono::steady_clock::now() + limits.handshake_timeout + 10s;
  while (stats_of(server).half_open > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats_of(server).half_open, 0u);
  EXPECT_GE(established.load(), 1);
}

}  // namespace
}  // namespace hq::testing

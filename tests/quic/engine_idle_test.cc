// A peer that falls silent ends the connection by the 30-second idle
// time-out, with no packet of its own. Slow by nature.
#include "engine_pair.h"
#include "transport/close_reason.h"
#include "udp_relay.h"

namespace hq::quic::testing {
namespace {

class Idle : public EngineFixture {};

TEST_F(Idle, ASilencedPeerTimesOutAfterTheIdleTimeout) {
  auto server_ep = make_endpoint(make_identity(1), Options{.accept = true});
  auto client_ep = make_endpoint(make_identity(2), Options{});
  UdpRelay relay(address_of(server_ep));
  auto accepted = accept_one(server_ep);
  auto c = connect(client_ep, relay.address());
  ASSERT_FALSE(c.error) << c.error->text();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server);

  relay.blackhole(true);
  const auto silenced = std::chrono::steady_clock::now();
  auto error = run(
      c.conn->executor(),
      [conn = c.conn]() -> asio::awaitable<ConnectionError> { co_return co_await conn->closed(); }(),
      std::chrono::seconds(45));
  const auto waited = std::chrono::steady_clock::now() - silenced;
  EXPECT_EQ(error.kind, ConnectionError::Kind::TimedOut);
  EXPECT_EQ(transport::close_reason_of(error), (transport::CloseReason{1, "timed out"}));
  // Keep-alives do not extend the time-out when nothing comes back.
  EXPECT_GE(waited, std::chrono::seconds(25));
  EXPECT_LE(waited, std::chrono::seconds(40));
}

}  // namespace
}  // namespace hq::quic::testing

// A peer that falls silent ends the connection by the 30-second idle
// time-out, with no packet of its own. Slow by nature.
#include "support/engine_pair.h"
#include "transport/close_reason.h"

namespace hq::quic::testing {
namespace {

class Idle : public EngineFixture {};

TEST_F(Idle, ASilencedPeerTimesOutAfterTheIdleTimeout) {
  auto p = make_endpoints();
  EngineRelay relay(address_of(p.server_ep));
  connect_pair(p, relay.address());
  ASSERT_TRUE(p.client && p.server);

  relay.blackhole(true);
  const auto silenced = std::chrono::steady_clock::now();
  auto error = run(
      p.client->executor(),
      [conn = p.client]() -> asio::awaitable<ConnectionError> { co_return co_await conn->closed(); }(),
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

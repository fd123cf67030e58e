// The engine's timers on a clock the test moves: a connection on loopback,
// real ngtcp2 and TLS, whose client endpoint reads a clock that runs with
// the steady clock plus the jumps the test makes. The idle time-out then
// fires when the test moves the clock past it, not after thirty seconds.
#include <atomic>
#include <chrono>

#include "quic/clock.h"
#include "support/engine_pair.h"

namespace hq::quic::testing {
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

class EngineClockTest : public EngineFixture {
 protected:
  // Waits until both ends are quiet, path MTU probes included: no round
  // trip may span a jump of the clock (ngtcp2 would take the jump for one,
  // and its idle time-out grows with the round trip), and a packet from the
  // server read after a jump would start the idle period anew.
  bool settled(const Pair& p) { return quiet(p.client) && quiet(p.server); }
  bool ended(const std::shared_ptr<Connection>& conn) {
    return run(conn->executor(), [conn]() -> asio::awaitable<bool> { co_return conn->ended(); }());
  }

  transport::TransportSettings settings_;
};

TEST_F(EngineClockTest, TheIdleTimeoutFiresWhenTheClockPassesIt) {
  ASSERT_TRUE(settings_.max_idle_timeout);
  const auto idle = *settings_.max_idle_timeout;
  const auto started = std::chrono::steady_clock::now();
  auto clock = std::make_shared<ControlledClock>();
  Pair p;
  p.server_ep = make_endpoint(identity_of_fill(1), Options{.accept = true});
  p.client_ep = make_endpoint(identity_of_fill(2), Options{.clock = clock});
  connect_pair(p, address_of(p.server_ep));
  ASSERT_TRUE(p.client && p.server);
  const auto conn = p.client;

  // Short of the time-out the connection lives on: the keep-alive it sends
  // meanwhile is answered, which starts the idle period anew.
  ASSERT_TRUE(settled(p));
  clock->advance(idle - 1s);
  p.client_ep->clock_moved();
  EXPECT_FALSE(ended(conn)) << "ended before the idle timeout";

  // Past it, the connection ends at once and silently, as after a real wait.
  ASSERT_TRUE(settled(p));
  clock->advance(idle + 1s);
  p.client_ep->clock_moved();
  EXPECT_EQ(closed_error(conn).kind, ConnectionError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, idle / 2) << "waited for the wall clock";
}

}  // namespace
}  // namespace hq::quic::testing

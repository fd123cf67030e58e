// Datagrams: both directions, and the drop-oldest buffers on each side.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <vector>

#include "support/engine_pair.h"

namespace hq::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(n));
  std::memcpy(d.data(), &n, sizeof n);
  return d;
}

std::uint32_t number_of(const std::vector<std::uint8_t>& d) {
  std::uint32_t n = 0;
  std::memcpy(&n, d.data(), sizeof n);
  return n;
}

class Datagrams : public EngineFixture {
 protected:
  // Reads datagrams until `last` arrives or `quiet` passes without one.
  std::vector<std::uint32_t> read_until(const std::shared_ptr<Connection>& c, std::uint32_t last,
                                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
    return run(c->executor(), [c, last, quiet]() -> asio::awaitable<std::vector<std::uint32_t>> {
      std::vector<std::uint32_t> got;
      asio::steady_timer t(c->executor());
      for (;;) {
        t.expires_after(quiet);
        auto r = co_await (c->read_datagram() || t.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return got;
        auto& d = std::get<0>(r);
        if (!d.ok()) co_return got;
        got.push_back(number_of(d.value()));
        if (got.back() == last) co_return got;
      }
    }());
  }
};

TEST_F(Datagrams, TravelBothWaysUpToTheAdvertisedSize) {
  auto p = make_pair();
  for (auto [from, to] : {std::pair{p.client, p.server}, std::pair{p.server, p.client}}) {
    // Path MTU discovery raises the maximum soon after the handshake: one
    // byte over a maximum that held before and after the call is refused.
    // An attempt during a rise may fit the larger path and be sent; its
    // bytes are zero, which names no numbered datagram.
    std::optional<std::size_t> max;
    DatagramSendResult::Kind over = DatagramSendResult::Kind::Queued;
    for (int attempt = 0; attempt < 100 && !max; ++attempt) {
      const auto before = from->max_datagram_size();
      ASSERT_TRUE(before.has_value());
      over = from->send_datagram(std::vector<std::uint8_t>(*before + 1, 0)).kind;
      if (from->max_datagram_size() == before) max = before;
    }
    ASSERT_TRUE(max.has_value());
    EXPECT_GT(*max, 1000u);
    EXPECT_EQ(over, DatagramSendResult::Kind::TooLarge);
    ASSERT_EQ(from->send_datagram(numbered(1, *max)).kind, DatagramSendResult::Kind::Queued);
    auto got = read_until(to, 1);
    std::erase(got, 0u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], 1u);
  }
}

TEST_F(Datagrams, AreUnavailableBothWaysWhenOneSideTakesNone) {
  // The server advertises no datagram support: the client has no maximum
  // and the server, which takes none, offers none either.
  auto server_ep = make_endpoint(identity_of_fill(1), Options{.accept = true, .datagrams = false});
  auto client_ep = make_endpoint(identity_of_fill(2), Options{});
  auto accepted = accept_one(server_ep);
  auto connected = connect(client_ep, address_of(server_ep));
  ASSERT_FALSE(connected.error) << connected.error->text();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  for (const auto& side : {connected.conn, server}) {
    EXPECT_FALSE(side->max_datagram_size().has_value());
    EXPECT_EQ(side->send_datagram(std::vector<std::uint8_t>(10, 1)).kind,
              DatagramSendResult::Kind::Unavailable);
  }
}

TEST_F(Datagrams, AFullSendBufferDropsTheOldest) {
  auto p = make_pair();
  // Hold the client's strand so nothing drains while the host queues 2 MB
  // into the 1 MiB buffer.
  std::promise<void> holding, release;
  auto held = asio::co_spawn(
      p.client->executor(),
      [&]() -> asio::awaitable<void> {
        holding.set_value();
        release.get_future().wait();
        co_return;
      },
      asio::use_future);
  holding.get_future().wait();
  constexpr std::uint32_t kCount = 2000;
  for (std::uint32_t i = 1; i <= kCount; ++i)
    ASSERT_EQ(p.client->send_datagram(numbered(i, 1000)).kind, DatagramSendResult::Kind::Queued);
  release.set_value();
  held.wait();

  auto got = read_until(p.server, kCount);
  ASSERT_FALSE(got.empty());
  // At most 1 MiB of the newest survived; the oldest never left.
  EXPECT_GE(got.front(), kCount - 1048u);
  EXPECT_EQ(got.back(), kCount);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(Datagrams, AnUnreadReceiveBufferDropsTheOldest) {
  auto p = make_pair();
  constexpr std::uint32_t kCount = 300;
  for (std::uint32_t i = 1; i <= kCount; ++i)
    ASSERT_EQ(p.client->send_datagram(numbered(i, 1000)).kind, DatagramSendResult::Kind::Queued);
  // The server reads nothing until every datagram that made it has arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Connection::DatagramCounts counts;
  while (std::chrono::steady_clock::now() < deadline) {
    counts = run(p.server->executor(), [&]() -> asio::awaitable<Connection::DatagramCounts> {
      co_return p.server->datagram_counts();
    }());
    if (counts.received == kCount) break;
  }
  ASSERT_EQ(counts.received, kCount);

  auto got = read_until(p.server, kCount, std::chrono::milliseconds(200));
  // 65,536 bytes hold 65 datagrams of 1,000 bytes: the newest of them.
  EXPECT_EQ(got.size(), 65u);
  EXPECT_EQ(counts.dropped_unread, kCount - 65u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), kCount - 64u);
  EXPECT_EQ(got.back(), kCount);
}

}  // namespace
}  // namespace hq::quic::testing

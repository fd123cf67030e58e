// A stream's receive window on a path with delay: the sender may keep the
// whole window in flight while the receiver keeps reading, and no more than
// the window while it does not.
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>

#include "support/engine_pair.h"

namespace hq::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kWindow = 1'250'000;

using Window = EngineFixture;

// Writes `total` bytes (all when 0: until the stream fails), counting what
// the stream accepted.
asio::awaitable<void> write_counting(SendStream& s, std::uint64_t total,
                                     std::atomic<std::uint64_t>& accepted) {
  auto chunk = std::make_shared<const std::vector<std::uint8_t>>(65536, 0x5a);
  for (;;) {
    const std::uint64_t done = accepted.load();
    if (total != 0 && done >= total) break;
    const std::size_t want =
        total == 0 ? chunk->size()
                   : static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), total - done));
    auto r = co_await s.write(chunk, chunk->size() - want);
    if (r.error) co_return;
    accepted += r.written;
  }
  s.finish();
}

asio::awaitable<std::uint64_t> read_to_end(RecvStream& r) {
  std::uint64_t got = 0;
  for (;;) {
    auto rr = co_await r.read(65536);
    if (rr.kind != ReadResult::Kind::Data) co_return got;
    got += rr.data.size();
  }
}

TEST_F(Window, TheSenderKeepsTheWholeStreamWindowInFlightOnALongPath) {
  // 50 ms round trip: the window, not the path or the CPU, limits the rate.
  auto p = make_endpoints();
  EngineRelay relay(address_of(p.server_ep), std::chrono::milliseconds(25));
  connect_pair(p, relay.address());
  ASSERT_TRUE(p.client && p.server);
  constexpr std::uint64_t kTotal = 24'000'000;

  auto received = asio::co_spawn(
      p.server_ep->executor(),
      [server = p.server]() -> asio::awaitable<std::uint64_t> {
        auto bi = co_await server->accept_bi();
        if (!bi.ok()) co_return 0;
        co_return co_await read_to_end(bi.value().recv);
      },
      asio::use_future);
  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::uint64_t> in_flight;
  run(
      p.client_ep->executor(),
      [&, client = p.client]() -> asio::awaitable<void> {
        auto bi = co_await client->open_bi();
        if (!bi.ok()) co_return;
        SendStream send = std::move(bi.value().send);
        std::atomic<bool> sent{false};
        auto sampler = [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (!sent) {
            // Past slow start and before the end.
            if (accepted > kTotal / 3 && accepted < kTotal * 5 / 6)
              in_flight.push_back(client->bytes_in_flight());
            pause.expires_after(std::chrono::milliseconds(1));
            co_await pause.async_wait(asio::use_awaitable);
          }
        };
        auto writer = [&]() -> asio::awaitable<void> {
          co_await write_counting(send, kTotal, accepted);
          sent = true;
        };
        co_await (writer() && sampler());
      }(),
      std::chrono::seconds(60));
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(received.get(), kTotal);
  // Credit returned in steps of half the window left about half of it in
  // flight. Packets carry some 3 % of headers on top of the stream bytes.
  ASSERT_GT(in_flight.size(), 10u);
  std::sort(in_flight.begin(), in_flight.end());
  EXPECT_GE(in_flight[in_flight.size() / 2], kWindow * 8 / 10);
  EXPECT_LE(in_flight.back(), kWindow * 11 / 10);
}

TEST_F(Window, AReaderThatStopsReadingHoldsThePeerAtTheWindow) {
  auto p = make_pair();
  ASSERT_TRUE(p.client && p.server);
  std::atomic<std::uint64_t> accepted{0};
  SendStream send;
  RecvStream recv;
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    auto bi = co_await p.client->open_bi();
    if (bi.ok()) send = std::move(bi.value().send);
    co_return;
  }());
  ASSERT_TRUE(send);
  asio::co_spawn(p.client_ep->executor(), write_counting(send, 0, accepted), asio::detached);

  // All of the window and not a byte more, once the stream's credit is in.
  ASSERT_TRUE(eventually(p.client, [&] { return accepted == kWindow && p.client->bytes_in_flight() == 0; }))
      << accepted;
  const std::uint64_t read = run(p.server_ep->executor(), [&]() -> asio::awaitable<std::uint64_t> {
    auto bi = co_await p.server->accept_bi();
    if (!bi.ok()) co_return 0;
    recv = std::move(bi.value().recv);
    // More than the step in which credit goes back.
    std::uint64_t n = 0;
    while (n < kWindow / 10) {
      auto r = co_await recv.read(65536);
      if (r.kind != ReadResult::Kind::Data) co_return 0;
      n += r.data.size();
    }
    co_return n;
  }());
  ASSERT_GT(read, 0u);
  // What the reader took, the sender may send again.
  EXPECT_TRUE(eventually(p.client, [&] {
    return accepted == kWindow + read && p.client->bytes_in_flight() == 0;
  })) << accepted;
  run(p.server_ep->executor(), [&]() -> asio::awaitable<void> {
    recv = RecvStream();
    co_return;
  }());
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    send.reset(0);
    send = SendStream();
    co_return;
  }());
}

}  // namespace
}  // namespace hq::quic::testing

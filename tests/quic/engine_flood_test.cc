// Hostile input while a transfer runs: garbage, truncated and oversized
// datagrams and Initials of unknown versions are dropped or answered, and
// the established connection carries on untouched.
#include <poll.h>
#include <asio/ip/udp.hpp>

#include <random>

#include "quic/datagram_arrivals.h"
#include "quic/stateless_reset_length.h"
#include "support/byte_pattern.h"
#include "support/engine_pair.h"

namespace hq::quic::testing {
namespace {

class Flood : public EngineFixture {};

std::vector<std::uint8_t> long_header(std::uint32_t version, std::size_t size) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0xc0;  // long header, Initial
  p[1] = static_cast<std::uint8_t>(version >> 24);
  p[2] = static_cast<std::uint8_t>(version >> 16);
  p[3] = static_cast<std::uint8_t>(version >> 8);
  p[4] = static_cast<std::uint8_t>(version);
  p[5] = 8;  // DCID length
  for (int i = 0; i < 8; ++i) p[6 + i] = static_cast<std::uint8_t>(0xa0 + i);
  p[14] = 8;  // SCID length
  for (int i = 0; i < 8; ++i) p[15 + i] = static_cast<std::uint8_t>(0xb0 + i);
  return p;
}

TEST_F(Flood, HostileDatagramsDoNotDisturbATransfer) {
  auto p = make_pair();
  constexpr std::size_t kTotal = 305 * 65536;  // about 20 MB

  auto receiver = asio::co_spawn(
      p.server_ep->executor(),
      [&]() -> asio::awaitable<std::size_t> {
        auto s = co_await p.server->accept_uni();
        if (!s.ok()) co_return 0;
        std::size_t got = 0;
        for (;;) {
          auto r = co_await s.value().read(65536);
          if (r.kind != ReadResult::Kind::Data) co_return r.kind == ReadResult::Kind::End ? got : 0;
          for (auto b : r.data)
            if (b != hq::testing::pattern_byte(got++)) co_return 0;
        }
      },
      asio::use_future);
  auto sender = asio::co_spawn(
      p.client_ep->executor(),
      [&]() -> asio::awaitable<bool> {
        auto s = co_await p.client->open_uni();
        if (!s.ok()) co_return false;
        std::vector<std::uint8_t> chunk(65536);
        for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
          hq::testing::fill_pattern(chunk, off);
          if ((co_await s.value().write_all(chunk)).error) co_return false;
        }
        s.value().finish();
        co_return true;
      },
      asio::use_future);

  // The flood, from a socket of its own.
  asio::io_context io;
  asio::ip::udp::socket flooder(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  flooder.non_blocking(true);
  const auto target = address_of(p.server_ep);
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> kinds;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> garbage(1 + rng() % 1500);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());
    kinds.push_back(std::move(garbage));
  }
  kinds.push_back(long_header(0x00000001, 30));             // truncated Initial
  kinds.push_back(long_header(0x00000001, 1200));           // Initial with garbage inside
  kinds.push_back(long_header(0x1a2a3a4a, 1200));           // unknown version: answered
  kinds.push_back(long_header(0x1a2a3a4a, 100));            // unknown version, too short to answer
  kinds.push_back(std::vector<std::uint8_t>(60000, 0x40));  // oversized short header
  kinds.push_back(std::vector<std::uint8_t>(1, 0x40));
  std::size_t sent = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& k : kinds) {
      std::error_code ec;
      flooder.send_to(asio::buffer(k), target, 0, ec);
      if (!ec) ++sent;
    }
  }
  EXPECT_GT(sent, 0u);

  ASSERT_EQ(sender.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(sender.get());
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), kTotal);

  // The unknown version was answered with Version Negotiation.
  flooder.non_blocking(false);
  std::array<std::uint8_t, 2048> answer{};
  bool got_version_negotiation = false;
  for (;;) {
    std::error_code ec;
    flooder.non_blocking(true);
    const auto n = flooder.receive(asio::buffer(answer), 0, ec);
    if (ec) break;
    if (n >= 5 && (answer[0] & 0x80) && answer[1] == 0 && answer[2] == 0 && answer[3] == 0 && answer[4] == 0)
      got_version_negotiation = true;
  }
  EXPECT_TRUE(got_version_negotiation);

  // And the connection is still usable afterwards.
  EXPECT_EQ(p.client->send_datagram(std::vector<std::uint8_t>(10, 1)).kind, DatagramSendResult::Kind::Queued);
  auto d = run(p.server->executor(), [&]() -> asio::awaitable<bool> {
    auto r = co_await p.server->read_datagram();
    co_return r.ok();
  }());
  EXPECT_TRUE(d);
}

// A short-header packet of `size` bytes for a connection nobody has.
std::vector<std::uint8_t> stray_short_header(std::size_t size, std::mt19937& rng) {
  std::vector<std::uint8_t> p(size);
  for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  p[0] = static_cast<std::uint8_t>((p[0] & 0x3f) | 0x40);
  return p;
}

// The length of the next datagram on `socket`, or 0 after `limit`.
std::size_t receive_length(asio::ip::udp::socket& socket, std::chrono::milliseconds limit) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return 0;
  std::array<std::uint8_t, 2048> answer{};
  std::error_code ec;
  const auto n = socket.receive(asio::buffer(answer), 0, ec);
  return ec ? 0 : n;
}

TEST_F(Flood, StrayShortHeadersGetResetsShorterThanThemselves) {
  auto ep = make_endpoint(identity_of_fill(1), Options{.accept = true});
  asio::io_context io;
  asio::ip::udp::socket stray(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = address_of(ep);
  std::mt19937 rng(5);
  // Small packets get a reset one byte shorter, so a peer that sends only
  // small ones still learns its connection is gone.
  for (std::size_t size : {22, 30, 43}) {
    stray.send_to(asio::buffer(stray_short_header(size, rng)), target);
    EXPECT_EQ(receive_length(stray, std::chrono::seconds(5)), size - 1) << size;
  }
  // Answering each reset as if it were a packet of a forgotten connection
  // (what a second endpoint does with a reset it cannot match), the
  // exchange runs down to a packet too short to answer within a few hops.
  int hops = 0;
  for (std::size_t size = 1200; size > kMinStatelessResetLength; ++hops) {
    stray.send_to(asio::buffer(stray_short_header(size, rng)), target);
    const std::size_t answer = receive_length(stray, std::chrono::seconds(5));
    ASSERT_GT(answer, 0u) << "no reset for " << size << " bytes";
    ASSERT_LT(answer, size);
    size = answer;
  }
  EXPECT_LT(hops, 64);
}

// Counts what the executor's datagram arrivals tell, as a worker loop
// listens to them to wake host threads ahead.
std::atomic<int> arrivals_told{0};

class Arrivals : public EngineFixture {
 protected:
  Arrivals()
      : EngineFixture([](asio::io_context& io) {
          datagram_arrivals(io).listen([](const void*) noexcept { arrivals_told.fetch_add(1); }, nullptr);
        }) {}
};

// A stranger's datagrams cost no host thread a wake-up; a connection's do.
TEST_F(Arrivals, AreToldForConnectionsOnlyNeverForStrangers) {
  auto p = make_pair();
  ASSERT_TRUE(quiet(p.client));
  ASSERT_TRUE(quiet(p.server));
  const int before = arrivals_told.load();
  asio::io_context io;
  asio::ip::udp::socket stray(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = address_of(p.server_ep);
  std::mt19937 rng(9);
  // Each answered, so each was received and looked at.
  for (std::size_t size : {40, 300, 1200}) {
    stray.send_to(asio::buffer(stray_short_header(size, rng)), target);
    ASSERT_GT(receive_length(stray, std::chrono::seconds(5)), 0u) << size;
  }
  stray.send_to(asio::buffer(long_header(0x1a2a3a4a, 1200)), target);
  ASSERT_GT(receive_length(stray, std::chrono::seconds(5)), 0u) << "no version negotiation";
  EXPECT_EQ(arrivals_told.load(), before);

  run(p.client->executor(), [c = p.client]() -> asio::awaitable<void> {
    auto opened = co_await c->open_bi();
    if (!opened.ok()) co_return;
    co_await opened.value().send.write_all(hq::testing::pattern(100, 1));
    opened.value().send.finish();
  }());
  EXPECT_TRUE(eventually(p.server, [&] { return arrivals_told.load() > before; }));
}

}  // namespace
}  // namespace hq::quic::testing

// Whether the engine calls into ngtcp2's expiry handling from inside
// ngtcp2_conn_read_pkt, which ngtcp2 does not allow: stream callbacks run
// inside the read, and one that holds stream credit back arms the timer.
// The engine's libraries are linked in statically, so their calls into
// ngtcp2 reach the two wrappers below first.
#include <dlfcn.h>

#include <asio/detached.hpp>

#include <atomic>

#include "support/engine_pair.h"

namespace {

thread_local int reads_in_progress = 0;
std::atomic<int> expiries_inside_a_read{0};

}  // namespace

extern "C" int ngtcp2_conn_read_pkt_versioned(ngtcp2_conn* conn, const ngtcp2_path* path, int version,
                                              const ngtcp2_pkt_info* pi, const uint8_t* pkt, size_t len,
                                              ngtcp2_tstamp ts) {
  using Real = int (*)(ngtcp2_conn*, const ngtcp2_path*, int, const ngtcp2_pkt_info*, const uint8_t*, size_t,
                       ngtcp2_tstamp);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ngtcp2_conn_read_pkt_versioned"));
  ++reads_in_progress;
  const int rv = real(conn, path, version, pi, pkt, len, ts);
  --reads_in_progress;
  return rv;
}

extern "C" int ngtcp2_conn_handle_expiry(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  using Real = int (*)(ngtcp2_conn*, ngtcp2_tstamp);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ngtcp2_conn_handle_expiry"));
  if (reads_in_progress > 0) ++expiries_inside_a_read;
  return real(conn, ts);
}

namespace hq::quic::testing {
namespace {

class Reentry : public EngineFixture {};

// Many short request/response streams: each ended stream's credit goes
// through the hold from inside the read of the acknowledgement that ends it.
TEST_F(Reentry, NoExpiryIsHandledFromInsideAPacketRead) {
  auto p = make_pair();
  constexpr int kClients = 32;
  constexpr int kRequests = 4000;
  auto served = asio::co_spawn(
      p.server_ep->executor(),
      [conn = p.server]() -> asio::awaitable<int> {
        int n = 0;
        for (; n < kRequests; ++n) {
          auto bi = co_await conn->accept_bi();
          if (!bi.ok()) break;
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](BiStream s) -> asio::awaitable<void> {
                while ((co_await s.recv.read(4096)).kind == ReadResult::Kind::Data) {
                }
                { RecvStream done = std::move(s.recv); }
                const std::vector<std::uint8_t> reply(64, 1);
                co_await s.send.write_all(reply);
                s.send.finish();
                s.send.send_now_if_idle();
              }(std::move(bi.value())),
              asio::detached);
        }
        co_return n;
      },
      asio::use_future);
  auto next = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(asio::co_spawn(
        p.client_ep->executor(),
        [conn = p.client, next]() -> asio::awaitable<void> {
          const std::vector<std::uint8_t> request(32, 2);
          while (next->fetch_add(1) < kRequests) {
            auto bi = co_await conn->open_bi();
            if (!bi.ok()) co_return;
            auto s = std::move(bi.value());
            co_await s.send.write_all(request);
            s.send.finish();
            s.send.send_now_if_idle();
            while ((co_await s.recv.read(4096)).kind == ReadResult::Kind::Data) {
            }
          }
        },
        asio::use_future));
  }
  for (auto& c : clients) ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get(), kRequests);
  EXPECT_EQ(expiries_inside_a_read.load(), 0);
}

}  // namespace
}  // namespace hq::quic::testing

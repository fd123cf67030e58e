// Incoming attempts from strangers: Retry under load and the tokens that
// must not open, the caps on half-open attempts and their handshake limit,
// Version Negotiation's reserved version and the limit on stateless resets.
#include <poll.h>
#include <asio/ip/udp.hpp>

#include <random>
#include <set>

#include "support/engine_pair.h"
#include "support/half_open_client.h"

namespace hq::quic::testing {
namespace {

class Admission : public EngineFixture {
 protected:
  // The server's statistics, read on its strand.
  Endpoint::Stats stats_of(const std::shared_ptr<Endpoint>& ep) {
    return run(ep->executor(), [ep]() -> asio::awaitable<Endpoint::Stats> { co_return ep->stats(); }());
  }
  void set_limits(const std::shared_ptr<Endpoint>& ep, IncomingLimits limits) {
    run(ep->executor(), [ep, limits]() -> asio::awaitable<void> {
      ep->set_incoming_limits(limits);
      co_return;
    }());
  }
  // Polls `ep`'s statistics until `done` holds or 10 s have passed.
  template <class Pred>
  Endpoint::Stats wait_for_stats(const std::shared_ptr<Endpoint>& ep, Pred done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Endpoint::Stats s = stats_of(ep);
    while (!done(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s = stats_of(ep);
    }
    return s;
  }
  std::shared_ptr<const TlsContext> client_tls() {
    transport::TransportSettings settings;
    auto cfg = transport::build_client_tls_config(settings, *identity_of_fill(9),
                                                  transport::TrustPolicy::allow_any_rpk());
    EXPECT_TRUE(cfg.ok());
    return cfg.value().tls;
  }
};

asio::ip::udp::endpoint udp_endpoint(const UdpAddress& a) {
  return asio::ip::udp::endpoint(a.address(), a.port());
}

std::vector<std::uint8_t> receive(asio::ip::udp::socket& socket, std::chrono::milliseconds limit) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return {};
  std::vector<std::uint8_t> answer(2048);
  std::error_code ec;
  const auto n = socket.receive(asio::buffer(answer), 0, ec);
  if (ec) return {};
  answer.resize(n);
  return answer;
}

// A raw client's Retry from `server`, sent from `socket`.
std::vector<std::uint8_t> fetch_retry_token(const TlsContext& tls, asio::ip::udp::socket& socket,
                                            const UdpAddress& server) {
  hq::testing::HalfOpenClient client(tls, socket.local_endpoint(), udp_endpoint(server));
  socket.send_to(asio::buffer(client.first_initial()), udp_endpoint(server));
  for (int i = 0; i < 8 && !client.got_retry(); ++i) {
    auto d = receive(socket, std::chrono::seconds(5));
    if (d.empty()) break;
    client.on_datagram(d.data(), d.size());
  }
  EXPECT_TRUE(client.got_retry());
  EXPECT_EQ(client.retry_token().size(), std::size_t{NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN});
  return client.retry_token();
}

TEST_F(Admission, OurClientFollowsARetryAndTheServerNamesBothIds) {
  Pair p = make_endpoints();
  set_limits(p.server_ep, IncomingLimits{.retry_above = 0});
  connect_pair(p, address_of(p.server_ep));
  ASSERT_TRUE(p.client && p.server);
  auto s = stats_of(p.server_ep);
  EXPECT_EQ(s.retries_sent, 1u);
  EXPECT_EQ(s.half_open, 0u);
  // The client's ngtcp2 checked both against the Retry it followed; the
  // server's transport parameters carry them.
  auto params = run(p.client_ep->executor(),
                    [c = p.client]() -> asio::awaitable<std::optional<ngtcp2_transport_params>> {
                      co_return c->remote_transport_params();
                    }());
  ASSERT_TRUE(params);
  EXPECT_TRUE(params->retry_scid_present);
}

TEST_F(Admission, NoLoadNoRetry) {
  Pair p = make_pair();
  EXPECT_EQ(stats_of(p.server_ep).retries_sent, 0u);
}

TEST_F(Admission, ForgedExpiredOrForeignTokensNeverMakeAConnection) {
  auto server = make_endpoint(identity_of_fill(1), Options{.accept = true});
  auto other = make_endpoint(identity_of_fill(3), Options{.accept = true});
  set_limits(server, IncomingLimits{.retry_above = 0});
  set_limits(other, IncomingLimits{.retry_above = 0});
  const auto tls = client_tls();
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(loopback, 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(loopback, 0));

  std::vector<std::uint8_t> forged(60);
  std::mt19937 rng(7);
  for (auto& x : forged) x = static_cast<std::uint8_t>(rng());
  forged[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  const auto foreign = fetch_retry_token(*tls, a, address_of(other));
  const auto for_a = fetch_retry_token(*tls, a, address_of(server));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> token;
    asio::ip::udp::socket* from;
  };
  const Case cases[] = {
      {"forged", forged, &a},
      {"from another endpoint", foreign, &a},
      {"for another port", for_a, &b},
  };
  std::uint64_t refused = stats_of(server).retry_tokens_refused;
  for (const auto& c : cases) {
    // A new client with the token: its DCID is not the one the token was
    // made for either, so only forgery or replay could make it open.
    hq::testing::HalfOpenClient client(*tls, c.from->local_endpoint(), udp_endpoint(address_of(server)),
                                       &c.token);
    auto initial = client.first_initial();
    c.from->send_to(asio::buffer(initial), udp_endpoint(address_of(server)));
    auto s =
        wait_for_stats(server, [&](const Endpoint::Stats& st) { return st.retry_tokens_refused > refused; });
    EXPECT_EQ(s.retry_tokens_refused, refused + 1) << c.name;
    EXPECT_EQ(s.half_open, 0u) << c.name;
    refused = s.retry_tokens_refused;
  }

  // A token used exactly as issued, but after its lifetime.
  set_limits(server, IncomingLimits{.retry_above = 0, .retry_token_lifetime = std::chrono::milliseconds(0)});
  hq::testing::HalfOpenClient late(*tls, a.local_endpoint(), udp_endpoint(address_of(server)));
  a.send_to(asio::buffer(late.first_initial()), udp_endpoint(address_of(server)));
  std::optional<std::vector<std::uint8_t>> follow;
  for (int i = 0; i < 8 && !follow; ++i) {
    auto d = receive(a, std::chrono::seconds(5));
    if (d.empty()) break;
    follow = late.on_datagram(d.data(), d.size());
  }
  ASSERT_TRUE(follow);
  a.send_to(asio::buffer(*follow), udp_endpoint(address_of(server)));
  auto s =
      wait_for_stats(server, [&](const Endpoint::Stats& st) { return st.retry_tokens_refused > refused; });
  EXPECT_EQ(s.retry_tokens_refused, refused + 1) << "expired";
  EXPECT_EQ(s.half_open, 0u);
  EXPECT_EQ(stats_of(other).half_open, 0u);
}

TEST_F(Admission, HalfOpenAttemptsAreCappedAndGiveUpAtTheHandshakeLimit) {
  auto server = make_endpoint(identity_of_fill(1), Options{.accept = true});
  set_limits(server, IncomingLimits{.retry_above = 100,
                                    .max_total = 4,
                                    .max_per_source = 3,
                                    .handshake_timeout = std::chrono::milliseconds(500)});
  const auto tls = client_tls();
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;
  std::vector<std::unique_ptr<hq::testing::HalfOpenClient>> clients;
  auto attempt_from = [&](const char* address) {
    sockets.push_back(std::make_unique<asio::ip::udp::socket>(
        io, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)));
    clients.push_back(std::make_unique<hq::testing::HalfOpenClient>(*tls, sockets.back()->local_endpoint(),
                                                                    udp_endpoint(address_of(server))));
    sockets.back()->send_to(asio::buffer(clients.back()->first_initial()), udp_endpoint(address_of(server)));
  };
  // One source: three of its five attempts are kept.
  for (int i = 0; i < 5; ++i) attempt_from("127.0.0.2");
  auto s = wait_for_stats(server,
                          [](const Endpoint::Stats& st) { return st.half_open + st.initials_refused >= 5; });
  EXPECT_EQ(s.half_open, 3u);
  EXPECT_EQ(s.initials_refused, 2u);
  // A second source takes the last place, and a third the place of the
  // first source's oldest attempt.
  attempt_from("127.0.0.3");
  attempt_from("127.0.0.4");
  s = wait_for_stats(server, [](const Endpoint::Stats& st) { return st.attempts_displaced >= 1; });
  EXPECT_EQ(s.half_open, 4u);
  EXPECT_EQ(s.attempts_displaced, 1u);
  EXPECT_EQ(s.initials_refused, 2u);
  // Now no source holds more than one beyond another: the next is dropped.
  attempt_from("127.0.0.3");
  s = wait_for_stats(server, [](const Endpoint::Stats& st) { return st.initials_refused >= 3; });
  EXPECT_EQ(s.initials_refused, 3u);
  EXPECT_EQ(s.attempts_displaced, 1u);

  // A stranger's real connection still gets in, in the place of another
  // attempt, and completes; the server's host sees the silent attempts fail.
  auto accepted = asio::co_spawn(
      server->executor(),
      [server]() -> asio::awaitable<int> {
        for (int failed = 0;; ++failed) {
          auto c = co_await server->accept();
          if (!c) co_return -1;
          if (!co_await c->handshake()) co_return failed;
        }
      },
      asio::use_future);
  auto client_ep = make_endpoint(identity_of_fill(2), Options{});
  auto c = connect(client_ep, address_of(server));
  EXPECT_FALSE(c.error);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(accepted.get(), 5);  // the first source's three, then 127.0.0.3 and .4
  EXPECT_EQ(stats_of(server).attempts_displaced, 2u);
  // The silent attempts end at the handshake limit, not the idle time-out.
  s = wait_for_stats(server, [](const Endpoint::Stats& st) { return st.half_open == 0; });
  EXPECT_EQ(s.half_open, 0u);
}

TEST_F(Admission, VersionNegotiationNeverListsTheClientsVersion) {
  auto server = make_endpoint(identity_of_fill(1), Options{.accept = true});
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::set<std::uint32_t> offered;
  for (std::uint32_t client_version : {0x0a0a0a0au, 0x1a2a3a4au, 0xfafafafau, 0x5a6a7a8au, 0x12345678u}) {
    for (int i = 0; i < 8; ++i) {
      std::vector<std::uint8_t> p(1200, 0);
      p[0] = 0xc0;
      for (int b = 0; b < 4; ++b) p[1 + b] = static_cast<std::uint8_t>(client_version >> (24 - 8 * b));
      p[5] = 8;
      p[14] = 8;
      s.send_to(asio::buffer(p), udp_endpoint(address_of(server)));
      auto vn = receive(s, std::chrono::seconds(5));
      ASSERT_GE(vn.size(), 23u + 8);
      std::vector<std::uint32_t> versions;
      for (std::size_t at = 23; at + 4 <= vn.size(); at += 4)
        versions.push_back((std::uint32_t{vn[at]} << 24) | (std::uint32_t{vn[at + 1]} << 16) |
                           (std::uint32_t{vn[at + 2]} << 8) | vn[at + 3]);
      ASSERT_EQ(versions.size(), 2u);
      EXPECT_EQ(versions[0], NGTCP2_PROTO_VER_V1);
      EXPECT_EQ(versions[1] & 0x0f0f0f0f, 0x0a0a0a0au);
      EXPECT_NE(versions[1], client_version);
      offered.insert(versions[1]);
    }
  }
  EXPECT_GT(offered.size(), 20u);  // drawn for each packet
}

TEST_F(Admission, StatelessResetsAreRateLimited) {
  auto server = make_endpoint(identity_of_fill(1), Options{.accept = true});
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::mt19937 rng(3);
  constexpr std::size_t kTriggers = 3000;
  constexpr std::size_t kChunk = 100;  // what the sockets' buffers hold without loss
  std::size_t answered = 0;
  auto drain = [&](std::chrono::milliseconds wait) {
    for (;;) {
      auto r = receive(s, wait);
      if (r.empty()) return;
      EXPECT_LT(r.size(), 60u);
      ++answered;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  Endpoint::Stats st;
  for (std::size_t sent = 0; sent < kTriggers;) {
    for (std::size_t k = 0; k < kChunk; ++k, ++sent) {
      std::vector<std::uint8_t> p(60);
      for (auto& x : p) x = static_cast<std::uint8_t>(rng());
      p[0] = 0x40 | (p[0] & 0x3f);
      s.send_to(asio::buffer(p), udp_endpoint(address_of(server)));
    }
    st = wait_for_stats(server, [&](const Endpoint::Stats& x) {
      return x.stateless_resets_sent + x.stateless_resets_limited >= sent;
    });
    ASSERT_EQ(st.stateless_resets_sent + st.stateless_resets_limited, sent);
    drain(std::chrono::milliseconds(0));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  drain(std::chrono::milliseconds(200));
  // A burst of 100, then 900 a second.
  EXPECT_GE(st.stateless_resets_sent, 100u);
  EXPECT_LE(st.stateless_resets_sent, 100 + static_cast<std::uint64_t>(900 * elapsed) + 1);
  EXPECT_EQ(answered, st.stateless_resets_sent);
}

}  // namespace
}  // namespace hq::quic::testing

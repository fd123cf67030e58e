// How connections end, seen through close_reason_of on the other side.
#include <gnutls/gnutls.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "support/engine_pair.h"
#include "transport/close_reason.h"
#include "transport/rpk_tls_context.h"

namespace hq::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using transport::close_reason_of;
using transport::CloseReason;

class Closes : public EngineFixture {
 protected:
  ConnectionError closed_of(const std::shared_ptr<Connection>& c) {
    return run(c->executor(),
               [c]() -> asio::awaitable<ConnectionError> { co_return co_await c->closed(); }());
  }
};

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(Closes, PeerClosesAreReportedWithTheirCodesAndReasons) {
  struct Case {
    const char* name;
    bool application;
    std::uint64_t code;
    std::string reason;
    CloseReason expected;
  };
  const Case cases[] = {
      {"application close", true, 42, "bye", {42, "bye"}},
      {"invalid UTF-8 reason",
       true,
       7,
       "a\xff\xfe"
       "b",
       {7,
        "a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b"}},
      {"transport close without reason", false, 0x0a, "", {10, "connection closed (PROTOCOL_VIOLATION)"}},
      {"transport close with reason", false, 0x03, "too much", {3, "too much"}},
      // A reason longer than a packet still lets the close through: its
      // first 1024 bytes, cut before a split character (the euro sign is
      // three bytes long).
      {"application close with a reason longer than a packet",
       true,
       9,
       repeated("\xE2\x82\xAC", 1500),
       {9, repeated("\xE2\x82\xAC", 341)}},
      {"transport close with a reason longer than a packet",
       false,
       0x03,
       std::string(2000, 'x'),
       {3, std::string(1024, 'x')}},
      // A reason that fits a packet is cut as well, before the receiving
      // stack cuts it at 1024 raw bytes inside a character.
      {"a three-byte character across the 1024th byte",
       true,
       11,
       std::string(1023, 'a') + "\xE2\x82\xAC",
       {11, std::string(1023, 'a')}},
      {"a three-byte character ending past the 1024th byte",
       true,
       11,
       std::string(1022, 'a') + "\xE2\x82\xAC",
       {11, std::string(1022, 'a')}},
      {"a four-byte character across the 1024th byte",
       true,
       11,
       std::string(1021, 'a') + "\xF0\x9F\x98\x80",
       {11, std::string(1021, 'a')}},
      {"a character ending on the 1024th byte",
       true,
       11,
       std::string(1021, 'a') + "\xE2\x82\xAC",
       {11, std::string(1021, 'a') + "\xE2\x82\xAC"}},
      {"5001 bytes of three-byte characters",
       true,
       11,
       repeated("\xE2\x82\xAC", 1667),
       {11, repeated("\xE2\x82\xAC", 341)}},
      {"1024 ASCII bytes", true, 11, std::string(1024, 'b'), {11, std::string(1024, 'b')}},
      {"1025 ASCII bytes", true, 11, std::string(1025, 'b'), {11, std::string(1024, 'b')}},
      {"100000 ASCII bytes", true, 11, std::string(100000, 'b'), {11, std::string(1024, 'b')}},
      {"an empty reason", true, 11, "", {11, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make_pair();
    // Confirmed first: before that a transport close carries a shorter
    // reason (the next test).
    ASSERT_TRUE(eventually(p.client, [&] { return p.client->handshake_confirmed(); }));
    if (c.application)
      p.client->close(c.code, c.reason);
    else
      p.client->close_with_transport_error(c.code, c.reason);
    const auto at_server = closed_of(p.server);
    EXPECT_EQ(at_server.kind, c.application ? ConnectionError::Kind::ApplicationClosed
                                            : ConnectionError::Kind::ConnectionClosed);
    EXPECT_EQ(close_reason_of(at_server), c.expected);
    // The side that closed learns nothing from the wire.
    EXPECT_EQ(closed_of(p.client).kind, ConnectionError::Kind::LocallyClosed);
  }
}

// A server's handshake is confirmed as it completes: from then on its
// transport close carries as long a reason as any other close.
TEST_F(Closes, AServerTransportClosePastItsHandshakeCarriesTheWholeReason) {
  auto p = make_pair();
  // The client's confirmation comes from the server, past its handshake.
  ASSERT_TRUE(eventually(p.client, [&] { return p.client->handshake_confirmed(); }));
  EXPECT_TRUE(p.server->handshake_confirmed());
  p.server->close_with_transport_error(0x03, std::string(2000, 'x'));
  EXPECT_EQ(close_reason_of(closed_of(p.client)), (CloseReason{3, std::string(1024, 'x')}));
}

// A client whose handshake is not yet confirmed sends a transport close in
// a Handshake and a 1-RTT packet; a server past its handshake reads only
// the second, which must therefore fit beside the first.
TEST_F(Closes, ATransportCloseBeforeConfirmationReachesTheServer) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{300}, std::size_t{2000}}) {
    SCOPED_TRACE(length);
    auto p = make_endpoints();
    // HANDSHAKE_DONE travels in 1-RTT packets only, and with them held
    // back the client stays unconfirmed.
    hq::testing::UdpRelay relay(socket_address_of(address_of(p.server_ep)), {});
    relay.set_filter([](hq::testing::UdpRelay::Direction d, std::span<const std::uint8_t> bytes) {
      const bool short_header = !bytes.empty() && (bytes[0] & 0x80) == 0;
      return d == hq::testing::UdpRelay::Direction::ToTarget || !short_header;
    });
    connect_pair(p, udp_address_of(relay.front_address()));
    ASSERT_TRUE(p.client && p.server);
    ASSERT_FALSE(run(p.client->executor(),
                     [c = p.client]() -> asio::awaitable<bool> { co_return c->handshake_confirmed(); }()));
    p.client->close_with_transport_error(0x03, std::string(length, 'x'));
    const auto at_server = closed_of(p.server);
    EXPECT_EQ(at_server.kind, ConnectionError::Kind::ConnectionClosed);
    const auto reason = close_reason_of(at_server);
    EXPECT_EQ(reason.code, 3u);
    if (length == 0) {
      EXPECT_EQ(reason.reason, "connection closed (FLOW_CONTROL_ERROR)");
    } else {
      // Cut, if at all, to what fits twice in the smallest datagram.
      if (length <= 400)
        EXPECT_EQ(reason.reason.size(), length);
      else
        EXPECT_GE(reason.reason.size(), 400u);
      EXPECT_EQ(reason.reason, std::string(reason.reason.size(), 'x'));
    }
  }
}

// A close lost on the way still reaches a quiet peer, which sends nothing
// that could be answered with it: the close goes out again unasked.
TEST_F(Closes, ALostCloseReachesAQuietPeerAllTheSame) {
  for (const bool whole_endpoint : {false, true}) {
    SCOPED_TRACE(whole_endpoint ? "endpoint close" : "connection close");
    std::atomic<int> to_drop{0};
    auto p = make_endpoints();
    EngineRelay relay(address_of(p.server_ep));
    relay.filter_client([&](std::size_t) { return to_drop.fetch_sub(1) <= 0; });
    connect_pair(p, relay.address());
    ASSERT_TRUE(p.client && p.server);
    // Quiet first: nothing in flight, path MTU discovery done.
    for (const auto& conn : {p.client, p.server}) ASSERT_TRUE(quiet(conn));
    to_drop = 1;
    if (whole_endpoint)
      p.client_ep->close(5, "gone");
    else
      p.client->close(5, "gone");
    const auto closed = run(
        p.server->executor(),
        [server = p.server]() -> asio::awaitable<std::optional<ConnectionError>> {
          asio::steady_timer limit(server->executor(), std::chrono::seconds(3));
          auto r = co_await (server->closed() || limit.async_wait(asio::use_awaitable));
          if (r.index() == 1) co_return std::nullopt;
          co_return std::get<0>(r);
        }(),
        std::chrono::seconds(10));
    ASSERT_TRUE(closed.has_value()) << "the server never learnt of the close";
    EXPECT_EQ(closed->kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(closed->code, 5u);
    EXPECT_LE(to_drop.load(), 0);
  }
}

TEST_F(Closes, APeerThatLostItsStateAnswersWithAStatelessReset) {
  auto p = make_pair();
  p.server->abandon();
  // abandon() runs on the server's strand: once a later handler there has
  // run, the connection is gone.
  run(p.server->executor(), []() -> asio::awaitable<void> { co_return; }());
  // The client's next packets meet the server endpoint without the
  // connection. They must be large enough to be answered (a reset is smaller
  // than the packet that triggers it, and small probes get none), and a
  // reset, like any datagram, may be lost: the client keeps sending.
  std::optional<ConnectionError> ended;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    if (p.client->send_datagram(std::vector<std::uint8_t>(200, 1)).kind != DatagramSendResult::Kind::Queued)
      break;
    ended = run(p.client->executor(), [c = p.client]() -> asio::awaitable<std::optional<ConnectionError>> {
      asio::steady_timer t(c->executor(), std::chrono::seconds(1));
      auto r = co_await (c->closed() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(r);
      co_return std::nullopt;
    }());
  }
  const auto error = ended ? *ended : closed_of(p.client);
  EXPECT_EQ(error.kind, ConnectionError::Kind::Reset);
  EXPECT_EQ(close_reason_of(error), (CloseReason{1, "reset by peer"}));
}

TEST_F(Closes, EndpointCloseEndsEveryConnectionWithItsCode) {
  auto p = make_pair();
  p.server_ep->close(5, "shutting down");
  const auto error = closed_of(p.client);
  EXPECT_EQ(close_reason_of(error), (CloseReason{5, "shutting down"}));
  EXPECT_EQ(closed_of(p.server).kind, ConnectionError::Kind::LocallyClosed);
}

// A client TLS context whose sessions carry no key: the server must refuse
// the handshake rather than let an anonymous client in.
class KeylessClient final : public TlsContext {
 public:
  explicit KeylessClient(std::shared_ptr<const TlsContext> inner) : inner_(std::move(inner)) {
    gnutls_certificate_allocate_credentials(&empty_);
  }
  ~KeylessClient() override { gnutls_certificate_free_credentials(empty_); }
  int new_session(gnutls_session_t* out) const override {
    int rv = inner_->new_session(out);
    if (rv != 0) return rv;
    gnutls_credentials_clear(*out);
    return gnutls_credentials_set(*out, GNUTLS_CRD_CERTIFICATE, empty_);
  }
  int after_client_hello(gnutls_session_t s) const override { return inner_->after_client_hello(s); }
  int verify_peer(gnutls_session_t s) const override { return inner_->verify_peer(s); }
  bool check_negotiated(gnutls_session_t s) const override { return inner_->check_negotiated(s); }

 private:
  std::shared_ptr<const TlsContext> inner_;
  gnutls_certificate_credentials_t empty_ = nullptr;
};

TEST_F(Closes, AClientWithoutAKeyIsRefused) {
  auto server_ep = make_endpoint(identity_of_fill(1), Options{.accept = true});
  auto client_id = identity_of_fill(2);
  auto client_ep = make_endpoint(client_id, Options{});
  transport::TransportSettings settings;
  auto cfg =
      transport::build_client_tls_config(settings, *client_id, transport::TrustPolicy::allow_any_rpk());
  ASSERT_TRUE(cfg.ok());
  auto keyless = std::make_shared<ClientConfig>(
      ClientConfig{std::make_shared<KeylessClient>(cfg.value().tls), cfg.value().transport});
  auto accepted = accept_one(server_ep);
  auto r = connect(client_ep, address_of(server_ep), keyless);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->kind, ConnectionError::Kind::TimedOut) << r.error->text();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(accepted.get());
}

}  // namespace
}  // namespace hq::quic::testing

#include <gnutls/gnutls.h>

#include <functional>

#include "quic/stream_window.h"
#include "support/engine_pair.h"
#include "transport/close_reason.h"
#include "transport/peer_identity.h"
#include "transport/rpk_tls_context.h"
#include "transport/tls_config.h"

namespace hq::quic::testing {
namespace {

using transport::TrustPolicy;

class Handshake : public EngineFixture {};

TEST_F(Handshake, MutualRawPublicKeyAuthenticationUnderEachPolicy) {
  auto server_id = identity_of_fill(1);
  auto client_id = identity_of_fill(2);
  struct Case {
    const char* name;
    TrustPolicy server_policy;
    TrustPolicy client_policy;
  };
  const PeerId client_peer = client_id->peer_id();
  const PeerId server_peer = server_id->peer_id();
  const Case cases[] = {
      {"any rpk", TrustPolicy::allow_any_rpk(), TrustPolicy::allow_any_rpk()},
      {"allow lists", TrustPolicy::allow_list(std::span(&client_peer, 1)),
       TrustPolicy::allow_list(std::span(&server_peer, 1))},
      {"pinned client", TrustPolicy::allow_any_rpk(), TrustPolicy::pinned(server_peer)},
  };
  for (const auto& c : cases) {
    auto server_ep = make_endpoint(server_id, Options{.policy = c.server_policy, .accept = true});
    auto client_ep = make_endpoint(client_id, Options{.policy = c.client_policy});
    auto accepted = accept_one(server_ep);
    auto r = connect(client_ep, address_of(server_ep));
    ASSERT_FALSE(r.error) << c.name << ": " << r.error->text();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    auto server = accepted.get();
    ASSERT_TRUE(server) << c.name;

    run(client_ep->executor(), [&]() -> asio::awaitable<void> {
      auto who = transport::peer_identity_of(r.conn->peer_certificates());
      EXPECT_TRUE(who.ok()) << c.name;
      if (who.ok()) {
        EXPECT_EQ(who.value().peer_id, server_id->peer_id()) << c.name;
      }
      auto s = r.conn->tls_session();
      EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3) << c.name;
      EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_OURS), GNUTLS_CRT_RAWPK) << c.name;
      EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS), GNUTLS_CRT_RAWPK) << c.name;
      co_return;
    }());
    run(server_ep->executor(), [&]() -> asio::awaitable<void> {
      auto who = transport::peer_identity_of(server->peer_certificates());
      EXPECT_TRUE(who.ok()) << c.name;
      if (who.ok()) {
        EXPECT_EQ(who.value().peer_id, client_id->peer_id()) << c.name;
        EXPECT_EQ(who.value().spki.size(), 44u) << c.name;
      }
      auto s = server->tls_session();
      EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3) << c.name;
      EXPECT_EQ(gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS), GNUTLS_CRT_RAWPK) << c.name;
      co_return;
    }());
  }
}

TEST_F(Handshake, RefusalsEndTheHandshakeOnBothSides) {
  auto server_id = identity_of_fill(1);
  auto client_id = identity_of_fill(2);
  auto stranger = identity_of_fill(3);
  const PeerId stranger_peer = stranger->peer_id();
  // Whose refusal it is: the client's own fails its handshake; the server's
  // of the client's key comes after the client's side has completed, as
  // the server's close with the TLS alert.
  enum class Refuser { Client, ServerAfterClientCompleted };
  struct Case {
    const char* name;
    Options server;
    Options client;
    Refuser refuser;
  };
  const Case cases[] = {
      {"client not in allow list",
       Options{.policy = TrustPolicy::allow_list(std::span(&stranger_peer, 1)), .accept = true}, Options{},
       Refuser::ServerAfterClientCompleted},
      {"empty allow list", Options{.policy = TrustPolicy::allow_list(), .accept = true}, Options{},
       Refuser::ServerAfterClientCompleted},
      {"wrong pinned id", Options{.accept = true}, Options{.policy = TrustPolicy::pinned(stranger_peer)},
       Refuser::Client},
      {"different alpn", Options{.alpn = "other-proto", .accept = true}, Options{}, Refuser::Client},
  };
  for (const auto& c : cases) {
    auto server_ep = make_endpoint(server_id, c.server);
    auto client_ep = make_endpoint(client_id, c.client);
    auto accepted = accept_one(server_ep);
    auto r = connect(client_ep, address_of(server_ep));
    std::optional<ConnectionError> error = r.error;
    if (c.refuser == Refuser::ServerAfterClientCompleted) {
      ASSERT_FALSE(r.error) << c.name << ": " << r.error->text();
      error = closed_error(r.conn);
      EXPECT_EQ(error->kind, ConnectionError::Kind::ConnectionClosed) << c.name << ": " << error->text();
      EXPECT_EQ(error->code, NGTCP2_CRYPTO_ERROR | GNUTLS_A_BAD_CERTIFICATE) << c.name;
    }
    ASSERT_TRUE(error) << c.name;
    // Refusals travel as a CONNECTION_CLOSE: no side waits for a time-out.
    EXPECT_NE(error->kind, ConnectionError::Kind::TimedOut) << c.name << ": " << error->text();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_FALSE(accepted.get()) << c.name;
  }
}

TEST_F(Handshake, AllowListChangeIsSeenByTheNextHandshake) {
  auto server_id = identity_of_fill(1);
  auto client_id = identity_of_fill(2);
  auto policy = TrustPolicy::allow_list();
  auto server_ep = make_endpoint(server_id, Options{.policy = policy, .accept = true});
  auto client_ep = make_endpoint(client_id, Options{});

  auto refused = accept_one(server_ep);
  auto first = connect(client_ep, address_of(server_ep));
  ASSERT_FALSE(first.error) << first.error->text();
  EXPECT_EQ(closed_error(first.conn).kind, ConnectionError::Kind::ConnectionClosed);
  EXPECT_FALSE(refused.get());

  ASSERT_TRUE(policy.allow_peer(client_id->peer_id()));
  auto accepted = accept_one(server_ep);
  auto r = connect(client_ep, address_of(server_ep));
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_TRUE(accepted.get());
}

TEST_F(Handshake, TransportParametersCarryTheFixedSettings) {
  auto p = make_pair();
  run(p.client_ep->executor(), [&]() -> asio::awaitable<void> {
    auto params = p.client->remote_transport_params();
    EXPECT_TRUE(params.has_value());
    if (!params) co_return;
    EXPECT_EQ(params->initial_max_streams_bidi, 256u);
    EXPECT_EQ(params->initial_max_streams_uni, 256u);
    EXPECT_EQ(params->max_idle_timeout, 30u * NGTCP2_SECONDS);
    EXPECT_GT(params->max_datagram_frame_size, 0u);
    // A part of the 1,250,000-byte stream window; each stream is raised to
    // the whole as it opens (Window tests).
    EXPECT_EQ(params->initial_max_stream_data_bidi_local, announced_stream_window(1250000u));
    EXPECT_EQ(params->initial_max_stream_data_bidi_remote, announced_stream_window(1250000u));
    EXPECT_EQ(params->initial_max_stream_data_uni, announced_stream_window(1250000u));
    EXPECT_LT(announced_stream_window(1250000u), 1250000u);
    EXPECT_EQ(params->initial_max_data, (std::uint64_t{1} << 62) - 1);
  }());
  auto max = p.client->max_datagram_size();
  ASSERT_TRUE(max.has_value());
  EXPECT_GT(*max, 1000u);
}

TEST_F(Handshake, ACompletedHandshakeStaysCompletedWhenTheConnectionHasClosedSince) {
  // A task may first look at the handshake after the peer's close arrived
  // (HANDSHAKE_DONE and the close in one batch): the connection was
  // established, and its close is that connection's end, not a failed
  // attempt.
  auto p = make_pair();
  p.server->close(7, "bye");
  const auto outcome =
      run(p.client->executor(),
          [c = p.client]() -> asio::awaitable<std::pair<ConnectionError, std::optional<ConnectionError>>> {
            ConnectionError closed = co_await c->closed();
            co_return std::pair{closed, co_await c->handshake()};
          }());
  EXPECT_EQ(outcome.first.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(outcome.first.code, 7u);
  EXPECT_FALSE(outcome.second.has_value()) << outcome.second->text();
}

TEST_F(Handshake, EndpointWithoutServerConfigurationIgnoresConnectionAttempts) {
  auto quiet = make_endpoint(identity_of_fill(1), Options{});
  auto client_ep = make_endpoint(identity_of_fill(2), Options{});
  auto started = run(client_ep->executor(), [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
    co_return client_ep->connect(address_of(quiet), "halvora.local").connection;
  }());
  ASSERT_TRUE(started);
  // Nothing answers; the attempt is still pending a second later.
  auto pending = run(client_ep->executor(), [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(client_ep->executor(), std::chrono::seconds(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return !started->peer_certificates().has_value();
  }());
  EXPECT_TRUE(pending);
  started->close(0, "gave up");
}

// A client TLS context whose sessions are made some other way.
using SessionMaker = std::function<int(const transport::RpkTlsContext& usual, gnutls_session_t* out)>;
class AlteredClient final : public TlsContext {
 public:
  AlteredClient(std::shared_ptr<const transport::RpkTlsContext> usual, SessionMaker make)
      : usual_(std::move(usual)), make_(std::move(make)) {}
  int new_session(gnutls_session_t* out) const override {
    const int rv = make_(*usual_, out);
    if (rv != 0 && *out) {
      gnutls_deinit(*out);
      *out = nullptr;
    }
    return rv;
  }
  int after_client_hello(gnutls_session_t s) const override { return usual_->after_client_hello(s); }
  int verify_peer(gnutls_session_t s) const override { return usual_->verify_peer(s); }
  bool check_negotiated(gnutls_session_t s) const override { return usual_->check_negotiated(s); }

 private:
  std::shared_ptr<const transport::RpkTlsContext> usual_;
  SessionMaker make_;
};

// A client whose one key share is for a group the server lacks (secp521r1),
// so that the server asks again with a HelloRetryRequest.
int share_the_server_lacks(const transport::RpkTlsContext& usual, gnutls_session_t* out) {
  const int rv = usual.new_session(out);
  return rv != 0 ? rv
                 : gnutls_priority_set_direct(
                       *out,
                       "NONE:+VERS-TLS1.3:+AES-256-GCM:+AEAD:+GROUP-SECP521R1:+GROUP-SECP384R1:"
                       "+SIGN-EDDSA-ED25519:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE",
                       nullptr);
}

std::shared_ptr<ClientConfig> altered_client_config(const Identity& id, SessionMaker make) {
  auto cfg =
      transport::build_client_tls_config(transport::TransportSettings{}, id, TrustPolicy::allow_any_rpk());
  if (!cfg.ok()) return nullptr;
  return std::make_shared<ClientConfig>(
      ClientConfig{std::make_shared<AlteredClient>(cfg.value().tls, std::move(make)), cfg.value().transport});
}

// The server's first flight goes out in two parts, the ServerHello first;
// these clients make it take the other paths of the server's handshake.
TEST_F(Handshake, ClientsOffTheUsualPathGetAFullHandshakeOrTheRightRefusal) {
  struct Case {
    const char* name;
    SessionMaker make;
    bool connects;
  };
  const Case cases[] = {
      // Its one key share is for a group the server lacks: the server asks
      // again (HelloRetryRequest), and its hello after that goes ahead.
      {"key share the server cannot use", share_the_server_lacks, true},
      // Refused once the server has read the client's hello, before its own.
      {"no ALPN offered",
       [](const transport::RpkTlsContext& usual, gnutls_session_t* out) {
         int rv = gnutls_init(out, GNUTLS_CLIENT | transport::kRpkSessionFlags);
         if (rv == 0) rv = gnutls_priority_set_direct(*out, transport::kRpkPriority, nullptr);
         if (rv == 0)
           rv = gnutls_credentials_set(*out, GNUTLS_CRD_CERTIFICATE, usual.resolver().credentials());
         return rv;
       },
       false},
  };
  auto server_id = identity_of_fill(1);
  auto client_id = identity_of_fill(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ep = make_endpoint(server_id, Options{.accept = true});
    auto client_ep = make_endpoint(client_id, Options{});
    auto altered = altered_client_config(*client_id, c.make);
    ASSERT_TRUE(altered);
    auto accepted = accept_one(server_ep);
    auto r = connect(client_ep, address_of(server_ep), altered);
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto server = accepted.get();
    if (!c.connects) {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, NGTCP2_CRYPTO_ERROR | GNUTLS_A_NO_APPLICATION_PROTOCOL) << r.error->text();
      EXPECT_FALSE(server);
      continue;
    }
    ASSERT_FALSE(r.error) << r.error->text();
    ASSERT_TRUE(server);
    const auto group_of = [&](const std::shared_ptr<Connection>& conn, const std::shared_ptr<Endpoint>& ep) {
      return run(ep->executor(), [conn]() -> asio::awaitable<gnutls_group_t> {
        co_return gnutls_group_get(conn->tls_session());
      }());
    };
    EXPECT_EQ(group_of(r.conn, client_ep), GNUTLS_GROUP_SECP384R1);
    EXPECT_EQ(group_of(server, server_ep), GNUTLS_GROUP_SECP384R1);
  }
}

// A client's side of the handshake completes one round trip in, with the
// server's flight: it may send at once, with its Finished, while the server
// completes half a round trip later, when that arrives. Confirmation
// (HANDSHAKE_DONE) would come another half round trip after that.
TEST_F(Handshake, AClientIsConnectedBeforeTheServerHasItsFinished) {
  auto p = make_endpoints();
  EngineRelay relay(address_of(p.server_ep), std::chrono::milliseconds(50));
  auto accepted = accept_one(p.server_ep);
  auto r = connect(p.client_ep, relay.address());
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the client reported its handshake only once the server had completed";
  ASSERT_TRUE(run(p.client_ep->executor(), [c = r.conn]() -> asio::awaitable<bool> {
    auto bi = co_await c->open_bi();
    if (!bi.ok()) co_return false;
    const std::vector<std::uint8_t> hello{'h', 'i'};
    auto w = co_await bi.value().send.write_all(hello);
    bi.value().send.finish();
    co_return !w.error;
  }()));
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server);
  EXPECT_EQ(run(p.server_ep->executor(),
                [server]() -> asio::awaitable<std::size_t> {
                  auto bi = co_await server->accept_bi();
                  if (!bi.ok()) co_return 0;
                  co_return (co_await bi.value().recv.read(100)).data.size();
                }()),
            2u);
}

// On a long path the second part of the server's flight follows its
// ServerHello at once, also when the server already has a round-trip sample
// (after a HelloRetryRequest) and so paces what it sends.
TEST_F(Handshake, TheRestOfTheServersFlightFollowsItsHelloAtOnceOnALongPath) {
  struct Case {
    const char* name;
    SessionMaker make;  // null: the usual client
  };
  const Case cases[] = {{"usual client", nullptr}, {"client the server asks again", share_the_server_lacks}};
  auto server_id = identity_of_fill(1);
  auto client_id = identity_of_fill(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ep = make_endpoint(server_id, Options{.accept = true});
    auto client_ep = make_endpoint(client_id, Options{});
    std::shared_ptr<ClientConfig> config;
    if (c.make) {
      config = altered_client_config(*client_id, c.make);
      ASSERT_TRUE(config);
    }
    // A 200 ms round trip: pacing the second part behind the first would
    // hold it back for about an eighth of that.
    EngineRelay relay(address_of(server_ep), std::chrono::milliseconds(100));
    auto accepted = accept_one(server_ep);
    auto r = connect(client_ep, relay.address(), config);
    ASSERT_FALSE(r.error) << r.error->text();
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(accepted.get());

    // The flight's second part is the first datagram that begins with a
    // Handshake packet (a long header of type 2; the fixed bit may be
    // greased); the datagram before it carries the ServerHello.
    const auto seen = relay.from_server();
    std::string trace;
    std::size_t rest = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const auto after =
          std::chrono::duration_cast<std::chrono::microseconds>(seen[i].arrived - seen[0].arrived);
      trace += "datagram " + std::to_string(i) + ": first byte " + std::to_string(seen[i].bytes[0]) + ", " +
               std::to_string(seen[i].bytes.size()) + " bytes, at +" + std::to_string(after.count()) +
               " us\n";
      if (rest == 0 && (seen[i].bytes[0] & 0xb0) == 0xa0) rest = i;
    }
    ASSERT_GT(rest, 0u) << trace;
    EXPECT_LT(seen[rest].arrived - seen[rest - 1].arrived, std::chrono::milliseconds(10)) << trace;
  }
}

}  // namespace
}  // namespace hq::quic::testing

// Endpoints built by this layer, connecting over loopback through the engine.

#include "transport/bound_endpoint.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transport/close_reason.h"
#include "transport/peer_identity.h"

namespace hq::transport {
namespace {

using namespace std::chrono_literals;

// A test that needs the peer id beforehand keeps this pointer and passes it to the endpoint
// helper.
std::shared_ptr<const Identity> new_identity() {
  auto identity = generate_identity();
  EXPECT_TRUE(identity.ok());
  return *identity;
}

// Port 0 lets the system pick a free port, which address_of reads back after binding.
quic::UdpAddress loopback(std::uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The outcome of one connection attempt, seen from the side that waited.
struct Attempt {
  std::shared_ptr<quic::Connection> connection;  // null when it failed
  // Empty on success, and also when accept gets no further connection; then connection is null
  // too.
  std::optional<quic::ConnectionError> error;
};

// Two worker threads run the engine, as in a runtime.
class BoundEndpointTest : public ::testing::Test {
 protected:
  // The guard keeps run from returning while nothing is pending, so the workers survive until the
  // first endpoint is built.
  BoundEndpointTest() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Endpoints are closed while the workers still run, and an empty coroutine is passed through
  // each executor so that the context is not stopped straight after the close calls. The threads
  // must be joined before the members go, since destroying a joinable std::thread ends the
  // process.
  ~BoundEndpointTest() override {
    for (auto& ep : endpoints_) ep->close(0, "test over");
    for (auto& ep : endpoints_)
      wait(asio::co_spawn(
          ep->executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future));
    endpoints_.clear();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class Future>
  static bool wait(Future&& f) {
    return f.wait_for(20s) == std::future_status::ready;
  }

  // Registers the endpoint so that the fixture's destructor closes it; an endpoint built without
  // this helper has to be added to endpoints_ by hand.
  BoundEndpoint keep(Result<BoundEndpoint> built) {
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().text());
    endpoints_.push_back(built->endpoint);
    return std::move(built).value();
  }

  // The policy passed in judges the clients that connect; the tests open connections only from
  // client endpoints, so the other policy stays wide open.
  BoundEndpoint server(TrustPolicy policy, std::shared_ptr<const Identity> identity = new_identity()) {
    return keep(build_server_endpoint(io_, loopback(), std::move(identity), policy,
                                      TrustPolicy::allow_any_rpk(), TransportSettings{}));
  }
  BoundEndpoint client(TrustPolicy policy, std::shared_ptr<const Identity> identity = new_identity()) {
    return keep(build_client_endpoint(io_, loopback(), std::move(identity), policy, TransportSettings{}));
  }

  static quic::UdpAddress address_of(const BoundEndpoint& bound) {
    std::error_code ec;
    return bound.endpoint->local_address(ec);
  }

  // Connects `from` to `to`; the server side's outcome arrives in `accepted`.
  Attempt connect(const BoundEndpoint& from, const BoundEndpoint& to,
                  std::shared_ptr<const quic::ClientConfig> config = nullptr) {
    // The coroutine's captures live in the lambda, not in its frame. co_spawn holds its own copy
    // of the lambda until the coroutine ends, so the endpoint and config stay alive across the
    // suspensions.
    auto ep = from.endpoint;
    auto remote = address_of(to);
    auto future = asio::co_spawn(
        ep->executor(),
        [ep, remote, config]() -> asio::awaitable<Attempt> {
          // A null config leaves the endpoint's own policy in force; a given one replaces it for
          // this connection.
          auto started = ep->connect(remote, "halvora.local", config);
          // An attempt that never started has no connection to report an error, so its message is
          // wrapped in a ConnectionError with code 0.
          if (!started.connection) {
            co_return Attempt{
                nullptr, quic::ConnectionError{quic::ConnectionError::Kind::LocallyClosed, 0, started.error}};
          }
          // Success means only that the client's half is done. A server that rejects the client's
          // certificate shows it later, by closing, so tests of such a refusal must look at the
          // close reason.
          auto error = co_await started.connection->handshake();
          if (error) co_return Attempt{nullptr, error};
          co_return Attempt{started.connection, std::nullopt};
        },
        asio::use_future);
    EXPECT_TRUE(wait(future));
    return future.get();
  }

  // The next incoming connection whose handshake succeeds.
  std::future<Attempt> accept(const BoundEndpoint& at) {
    auto ep = at.endpoint;
    return asio::co_spawn(
        ep->executor(),
        [ep]() -> asio::awaitable<Attempt> {
          for (;;) {
            auto incoming = co_await ep->accept();
            // Without this exit the loop would go on to use a null connection once the endpoint
            // stops delivering any.
            if (!incoming) co_return Attempt{};
            // Earlier refused attempts may still be queued; skip them.
            if (!co_await incoming->handshake()) co_return Attempt{incoming, std::nullopt};
          }
        },
        asio::use_future);
  }

  // Reads the peer's identity on the connection's strand.
  Result<PeerIdentity> peer_of(const std::shared_ptr<quic::Connection>& c) {
    auto future = asio::co_spawn(
        c->executor(), [c]() -> asio::awaitable<PeerCertificates> { co_return c->peer_certificates(); },
        asio::use_future);
    EXPECT_TRUE(wait(future));
    return peer_identity_of(future.get());
  }

  CloseReason close_reason_when_closed(const std::shared_ptr<quic::Connection>& c) {
    auto future = asio::co_spawn(c->executor(), c->closed(), asio::use_future);
    EXPECT_TRUE(wait(future));
    return close_reason_of(future.get());
  }

  // Declared first so that it is destroyed last, after the guard, threads and endpoints that use
  // it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
};

TEST_F(BoundEndpointTest, AllowListChangesReachTheServerConfiguration) {
  auto client_id = new_identity();
  auto srv = server(TrustPolicy::allow_list());
  auto cli = client(TrustPolicy::allow_any_rpk(), client_id);
  ASSERT_TRUE(srv.server_policy.has_value());

  // An empty allow-list refuses: the client, whose side of the handshake
  // has completed, learns it from the server's close with the TLS alert
  // bad_certificate (42).
  auto refused = connect(cli, srv);
  ASSERT_FALSE(refused.error.has_value()) << refused.error->text();
  // QUIC carries a TLS alert as 0x100 plus the alert number: 0x100 + 0x2a (42) = 0x12a.
  EXPECT_EQ(close_reason_when_closed(refused.connection),
            (CloseReason{0x12a, "connection closed (Code::crypto(2a))"}));

  // The endpoint's copy of the policy shares the set with its verifier.
  ASSERT_TRUE(srv.server_policy->allow_peer(client_id->peer_id()));
  // Waiting starts before the second attempt; the refused first one may come out of the queue
  // ahead of it and is passed over.
  auto accepted = accept(srv);
  auto admitted = connect(cli, srv);
  ASSERT_FALSE(admitted.error) << admitted.error->text();
  ASSERT_TRUE(wait(accepted));
  auto at_server = accepted.get();
  ASSERT_TRUE(at_server.connection) << at_server.error->text();

  // Each side must see the other's identity, which also shows that the connection accepted is the
  // one just opened.
  auto client_seen_by_server = peer_of(at_server.connection);
  ASSERT_TRUE(client_seen_by_server.ok());
  EXPECT_EQ(client_seen_by_server->peer_id, client_id->peer_id());
  auto server_seen_by_client = peer_of(admitted.connection);
  ASSERT_TRUE(server_seen_by_client.ok());
  EXPECT_EQ(server_seen_by_client->peer_id, srv.identity->peer_id());

  // The host's close reaches the peer as code and reason.
  admitted.connection->close(42, "bye \xe2\x82\xac");
  EXPECT_EQ(close_reason_when_closed(at_server.connection), (CloseReason{42, "bye \xe2\x82\xac"}));
}

TEST_F(BoundEndpointTest, PinnedConfigurationReplacesTheEndpointPolicyForOneConnection) {
  auto srv = server(TrustPolicy::allow_any_rpk());
  auto cli = client(TrustPolicy::allow_list());  // trusts no server by default

  // Here the client itself rejects the server, so the error comes out of its own handshake and no
  // close reason is needed.
  EXPECT_TRUE(connect(cli, srv).error.has_value());

  // Settings and identity stay those of the endpoint; only the trust policy differs, so the
  // outcome depends on the pin alone.
  auto pinned =
      build_client_tls_config(cli.settings, *cli.identity, TrustPolicy::pinned(srv.identity->peer_id()));
  ASSERT_TRUE(pinned.ok());
  auto accepted = accept(srv);
  auto ok = connect(cli, srv, engine_config(*pinned));
  EXPECT_FALSE(ok.error) << ok.error->text();
  ASSERT_TRUE(wait(accepted));

  // Pins an id the server does not hold. The refusal shows that the success just before leaves no
  // lasting trust behind.
  auto stranger =
      build_client_tls_config(cli.settings, *cli.identity, TrustPolicy::pinned(new_identity()->peer_id()));
  ASSERT_TRUE(stranger.ok());
  auto refused = connect(cli, srv, engine_config(*stranger));
  EXPECT_TRUE(refused.error.has_value());
}

TEST_F(BoundEndpointTest, ClientEndpointHasNoServerSide) {
  auto cli = client(TrustPolicy::allow_any_rpk());
  EXPECT_FALSE(cli.server_policy.has_value());
  EXPECT_FALSE(cli.endpoint->accepts_incoming());
  EXPECT_EQ(cli.settings.alpn, "halvora-quic-v1");
  EXPECT_EQ(cli.client_policy.kind(), TrustPolicy::Kind::AllowAnyRpk);

  // The client helper always binds IPv4, so this endpoint is built directly and registered below
  // for closing.
  auto v6 = build_client_endpoint(io_, {asio::ip::make_address("::1"), 0}, new_identity(),
                                  TrustPolicy::allow_any_rpk(), TransportSettings{});
  ASSERT_TRUE(v6.ok()) << v6.error().text();
  endpoints_.push_back(v6->endpoint);
  EXPECT_TRUE(address_of(*v6).address().is_v6());
}

// The first server stays open throughout, so its port is still taken when both builders try it.
TEST_F(BoundEndpointTest, AddressInUseIsAnEndpointError) {
  auto srv = server(TrustPolicy::allow_any_rpk());
  const auto taken = address_of(srv);
  for (bool accepting : {true, false}) {
    auto again = accepting ? build_server_endpoint(io_, taken, new_identity(), TrustPolicy::allow_any_rpk(),
                                                   TrustPolicy::allow_any_rpk(), TransportSettings{})
                           : build_client_endpoint(io_, taken, new_identity(), TrustPolicy::allow_any_rpk(),
                                                   TransportSettings{});
    ASSERT_FALSE(again.ok()) << accepting;
    EXPECT_EQ(again.error().kind(), ErrorKind::Endpoint);
    // A search limited to position 0 succeeds only when the text starts with this prefix; the
    // system's own wording after it is left open.
    EXPECT_EQ(again.error().text().rfind("QUIC I/O or endpoint error: ", 0), 0u) << again.error().text();
  }
}

TEST_F(BoundEndpointTest, ConfigurationErrorsComeBeforeBinding) {
  TransportSettings settings;
  // Only the negative timeout is wrong here: port 0 leaves the address free to bind, and the
  // TlsConfig kind tells this failure from a binding error.
  settings.max_idle_timeout = std::chrono::milliseconds(-1);
  auto built = build_server_endpoint(io_, loopback(), new_identity(), TrustPolicy::allow_any_rpk(),
                                     TrustPolicy::allow_any_rpk(), settings);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), ErrorKind::TlsConfig);
}

}  // namespace
}  // namespace hq::transport

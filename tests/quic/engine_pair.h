// A client and a server endpoint of the engine on loopback, with real TLS,
// and helpers to run coroutines on their strands with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.h"
#include "quic/endpoint.h"
#include "transport/tls_config.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::quic::testing {

inline std::shared_ptr<const Identity> make_identity(std::uint8_t fill) {
  std::array<std::uint8_t, Seed::kSize> bytes;
  bytes.fill(fill);
  auto id = identity_from_seed(Seed(std::span<const std::uint8_t, Seed::kSize>(bytes)));
  EXPECT_TRUE(id.ok());
  return id.value();
}

// Two endpoints connected to each other.
struct Pair {
  std::shared_ptr<Endpoint> server_ep;
  std::shared_ptr<Endpoint> client_ep;
  std::shared_ptr<Connection> server;
  std::shared_ptr<Connection> client;
};

// Runs the engine's executor on two threads, like a runtime does.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EngineFixture() override {
    for (auto& ep : endpoints_) ep->close(0, "test over");
    // Let the closes go out before the executor stops.
    for (auto& ep : endpoints_) {
      asio::co_spawn(
          ep->executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future)
          .wait_for(std::chrono::seconds(5));
    }
    endpoints_.clear();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  struct Options {
    transport::TrustPolicy policy = transport::TrustPolicy::allow_any_rpk();
    std::string alpn = "halvora-quic-v1";
    std::string bind = "127.0.0.1";
    // An IPv6 socket that carries IPv4 as well, as a host's client endpoint.
    bool dual_stack = false;
    bool accept = false;
    bool present_key = true;
    bool datagrams = true;
  };

  std::shared_ptr<Endpoint> make_endpoint(const std::shared_ptr<const Identity>& id, Options opt) {
    transport::TransportSettings settings;
    settings.alpn = opt.alpn;
    if (!opt.datagrams) settings.datagram_recv_buffer.reset();
    std::shared_ptr<const ServerConfig> server;
    if (opt.accept) {
      auto cfg = transport::build_server_tls_config(settings, *id, opt.policy);
      EXPECT_TRUE(cfg.ok());
      server = std::make_shared<ServerConfig>(ServerConfig{cfg.value().tls, cfg.value().transport});
    }
    std::error_code ec;
    auto ep =
        Endpoint::create(io_, UdpAddress(asio::ip::make_address(opt.bind), 0), opt.dual_stack, server, ec);
    EXPECT_FALSE(ec) << ec.message();
    auto ccfg = transport::build_client_tls_config(settings, *id, opt.policy);
    EXPECT_TRUE(ccfg.ok());
    ep->set_default_client_config(
        std::make_shared<ClientConfig>(ClientConfig{ccfg.value().tls, ccfg.value().transport}));
    endpoints_.push_back(ep);
    return ep;
  }

  static UdpAddress address_of(const std::shared_ptr<Endpoint>& ep) {
    std::error_code ec;
    return ep->local_address(ec);
  }

  // Runs `coro` on `ex` and waits for its result, failing after `limit`.
  template <class T>
  T run(const asio::any_io_executor& ex, asio::awaitable<T> coro,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(ex, std::move(coro), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      throw std::runtime_error("timed out");
    }
    return fut.get();
  }
  void run(const asio::any_io_executor& ex, asio::awaitable<void> coro,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(ex, std::move(coro), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      throw std::runtime_error("timed out");
    }
    fut.get();
  }

  // The next incoming connection of `ep` once its handshake is done, or null
  // when it failed (with the error in `error`, when given).
  std::future<std::shared_ptr<Connection>> accept_one(const std::shared_ptr<Endpoint>& ep) {
    return asio::co_spawn(
        ep->executor(),
        [ep]() -> asio::awaitable<std::shared_ptr<Connection>> {
          auto c = co_await ep->accept();
          if (!c) co_return nullptr;
          auto err = co_await c->handshake();
          if (err) co_return nullptr;
          co_return c;
        },
        asio::use_future);
  }

  struct Connected {
    std::shared_ptr<Connection> conn;
    std::optional<ConnectionError> error;
  };
  Connected connect(const std::shared_ptr<Endpoint>& ep, const UdpAddress& to,
                    std::shared_ptr<const ClientConfig> config = nullptr) {
    return run(ep->executor(), [ep, to, config]() -> asio::awaitable<Connected> {
      auto o = ep->connect(to, "halvora.local", config);
      if (!o.connection)
        co_return Connected{nullptr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, o.error}};
      auto err = co_await o.connection->handshake();
      co_return Connected{o.connection, err};
    }());
  }

  // Polls `done` on the connection's executor until it holds, for at most 10 s.
  bool eventually(const std::shared_ptr<Connection>& conn, std::function<bool()> done) {
    return run(conn->executor(), [done]() -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_return true;
    }());
  }

  // How `conn` ended, once it has.
  ConnectionError closed_error(const std::shared_ptr<Connection>& conn) {
    return run(conn->executor(),
               [conn]() -> asio::awaitable<ConnectionError> { co_return co_await conn->closed(); }());
  }

  // A pair's two endpoints under AllowAnyRpk, not yet connected.
  Pair make_endpoints(std::uint8_t server_seed = 1, std::uint8_t client_seed = 2) {
    Pair p;
    p.server_ep = make_endpoint(make_identity(server_seed), Options{.accept = true});
    p.client_ep = make_endpoint(make_identity(client_seed), Options{});
    return p;
  }

  // Connects `p`'s client endpoint to `to` (the server endpoint's address,
  // or a relay's in front of it) and waits for both ends' handshakes.
  void connect_pair(Pair& p, const UdpAddress& to) {
    auto accepted = accept_one(p.server_ep);
    auto c = connect(p.client_ep, to);
    EXPECT_FALSE(c.error) << c.error->text();
    p.client = c.conn;
    EXPECT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    p.server = accepted.get();
    EXPECT_TRUE(p.server);
  }

  // A connected pair under AllowAnyRpk.
  Pair make_pair(std::uint8_t server_seed = 1, std::uint8_t client_seed = 2) {
    Pair p = make_endpoints(server_seed, client_seed);
    connect_pair(p, address_of(p.server_ep));
    return p;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

}  // namespace hq::quic::testing

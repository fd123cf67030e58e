// The engine's tests: a client and a server endpoint on loopback with real
// TLS, made through the engine's public interface only, helpers to run
// coroutines on their strands with a deadline, and a relay in front of an
// endpoint that can silence, thin out or lengthen the path.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quic/endpoint.h"
#include "support/engine_endpoints.h"
#include "support/udp_relay.h"
#include "transport/tls_config.h"
#include "transport/transport_settings.h"
#include "transport/trust_policy.h"

namespace hq::quic::testing {

using hq::testing::identity_of_fill;

inline hq::testing::SocketAddress socket_address_of(const UdpAddress& address) {
  // Through the text form, so the bytes compare equal to what recvfrom()
  // reports for the same address.
  std::string text = address.address().is_v6() ? "[" : "";
  text += address.address().to_string();
  text += address.address().is_v6() ? "]:" : ":";
  text += std::to_string(address.port());
  return hq::testing::SocketAddress::parse(text);
}

inline UdpAddress udp_address_of(const hq::testing::SocketAddress& address) {
  UdpAddress a;
  std::memcpy(a.data(), &address.storage, address.len);
  a.resize(address.len);
  return a;
}

// A relay between one client and an endpoint, for tests that silence the
// path (while blackholed it drops everything), lose chosen datagrams of the
// client's (a filter decides by size), or lengthen it (each datagram waits
// `delay` each way), and that look at when the endpoint's datagrams left it.
class EngineRelay {
 public:
  struct Datagram {
    std::chrono::steady_clock::time_point arrived;
    std::vector<std::uint8_t> bytes;
  };

  explicit EngineRelay(const UdpAddress& server, std::chrono::milliseconds delay = {})
      : relay_(socket_address_of(server),
               {.delay = delay, .observer = [this](Direction d, Bytes bytes) { record(d, bytes); }}) {
    relay_.set_filter([this](Direction d, Bytes bytes) { return passes(d, bytes.size()); });
  }

  // Where the client connects instead of the server.
  UdpAddress address() const { return udp_address_of(relay_.front_address()); }
  void blackhole(bool on) { blackholed_ = on; }
  // Decides for each of the client's datagrams, by its size, whether it goes
  // on; runs on the relay's thread.
  void filter_client(std::function<bool(std::size_t size)> pass) {
    std::lock_guard lock(mutex_);
    client_filter_ = std::move(pass);
  }
  // The server's datagrams so far, as they reached the relay.
  std::vector<Datagram> from_server() const {
    std::lock_guard lock(mutex_);
    return from_server_;
  }

 private:
  using Direction = hq::testing::UdpRelay::Direction;
  using Bytes = std::span<const std::uint8_t>;

  void record(Direction d, Bytes bytes) {
    if (blackholed_ || d != Direction::ToSender) return;
    std::lock_guard lock(mutex_);
    from_server_.push_back({std::chrono::steady_clock::now(), {bytes.begin(), bytes.end()}});
  }
  bool passes(Direction d, std::size_t size) {
    if (blackholed_) return false;
    std::lock_guard lock(mutex_);
    return d != Direction::ToTarget || !client_filter_ || client_filter_(size);
  }

  // Declared before the relay, whose thread uses them until it stops.
  std::atomic<bool> blackholed_{false};
  mutable std::mutex mutex_;
  std::vector<Datagram> from_server_;
  std::function<bool(std::size_t)> client_filter_;
  hq::testing::UdpRelay relay_;
};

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
  EngineFixture() : EngineFixture([](asio::io_context&) {}) {}
  // `before_run` sets up the executor before its threads start (what only
  // the threads that run it may otherwise touch, as its listeners).
  explicit EngineFixture(const std::function<void(asio::io_context&)>& before_run)
      : guard_(asio::make_work_guard(io_)) {
    before_run(io_);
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

  using Options = hq::testing::EngineEndpointOptions;

  std::shared_ptr<Endpoint> make_endpoint(const std::shared_ptr<const Identity>& id, const Options& options) {
    auto ep = hq::testing::make_engine_endpoint(io_, *id, options);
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

  // The largest path MTU probe ngtcp2 sends on loopback (1406 bytes first,
  // then this); between the two nothing is in flight.
  static constexpr std::size_t kLargestProbe = 1444;
  // Whether `conn` is quiet: everything it sent acknowledged and path MTU
  // discovery over.
  static bool is_quiet(const Connection& conn) {
    return conn.bytes_in_flight() == 0 && conn.path_max_udp_payload() == kLargestProbe;
  }
  // Waits, at most 10 s, until `conn` is quiet.
  bool quiet(const std::shared_ptr<Connection>& conn) {
    return eventually(conn, [conn] { return is_quiet(*conn); });
  }

  // How `conn` ended, once it has.
  ConnectionError closed_error(const std::shared_ptr<Connection>& conn) {
    return run(conn->executor(),
               [conn]() -> asio::awaitable<ConnectionError> { co_return co_await conn->closed(); }());
  }

  // A pair's two endpoints under AllowAnyRpk, not yet connected.
  Pair make_endpoints(std::uint8_t server_seed = 1, std::uint8_t client_seed = 2) {
    Pair p;
    p.server_ep = make_endpoint(identity_of_fill(server_seed), Options{.accept = true});
    p.client_ep = make_endpoint(identity_of_fill(client_seed), Options{});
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

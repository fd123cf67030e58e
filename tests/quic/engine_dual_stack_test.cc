// Client endpoints on a dual-stack socket reach IPv4 and IPv6 servers alike,
// whichever way the server's address is written.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "support/engine_pair.h"

namespace hq::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class DualStack : public EngineFixture {};

struct Route {
  const char* client_bind;
  bool dual_stack;
  const char* server_bind;
  // The server's address as the client writes it; empty: as the server's
  // socket reports it.
  const char* written_as;
};

TEST_F(DualStack, HandshakeStreamDatagramAndCloseWorkOnEveryRoute) {
  const Route routes[] = {
      {"0.0.0.0", false, "127.0.0.1", ""},
      {"::", true, "::1", ""},
      {"::", true, "127.0.0.1", ""},
      {"::", true, "127.0.0.1", "::ffff:127.0.0.1"},
      {"0.0.0.0", false, "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.client_bind) + " -> " + r.server_bind + " written as " + r.written_as);
    auto server_ep = make_endpoint(identity_of_fill(1), Options{.bind = r.server_bind, .accept = true});
    auto client_ep =
        make_endpoint(identity_of_fill(2), Options{.bind = r.client_bind, .dual_stack = r.dual_stack});
    UdpAddress to = address_of(server_ep);
    if (*r.written_as) to = UdpAddress(asio::ip::make_address(r.written_as), to.port());

    auto accepted = accept_one(server_ep);
    const auto t0 = std::chrono::steady_clock::now();
    auto c = run(
        client_ep->executor(),
        [client_ep, to]() -> asio::awaitable<Connected> {
          auto o = client_ep->connect(to, "halvora.local", nullptr);
          if (!o.connection)
            co_return Connected{nullptr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, o.error}};
          asio::steady_timer limit(client_ep->executor(), std::chrono::seconds(5));
          auto done = co_await (o.connection->handshake() || limit.async_wait(asio::use_awaitable));
          if (done.index() == 1) {
            o.connection->close(0, "");
            co_return Connected{o.connection, ConnectionError{ConnectionError::Kind::TimedOut, 0, {}}};
          }
          co_return Connected{o.connection, std::get<0>(done)};
        }(),
        std::chrono::seconds(10));
    ASSERT_FALSE(c.error) << c.error->text() << " after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count()
                          << " ms";
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto server = accepted.get();
    ASSERT_TRUE(server);
    auto client = c.conn;

    // A stream each way on one bidirectional stream.
    auto echoed = asio::co_spawn(
        server->executor(),
        [server]() -> asio::awaitable<bool> {
          auto bi = co_await server->accept_bi();
          if (!bi.ok()) co_return false;
          auto rr = co_await bi.value().recv.read(100);
          if (rr.kind != ReadResult::Kind::Data) co_return false;
          auto w = co_await bi.value().send.write_all(rr.data);
          bi.value().send.finish();
          co_return !w.error;
        },
        asio::use_future);
    auto reply = run(client->executor(), [client]() -> asio::awaitable<std::string> {
      auto bi = co_await client->open_bi();
      if (!bi.ok()) co_return "open failed";
      const std::string hello = "hello";
      co_await bi.value().send.write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
      bi.value().send.finish();
      std::string got;
      for (;;) {
        auto rr = co_await bi.value().recv.read(100);
        if (rr.kind != ReadResult::Kind::Data) break;
        got.append(rr.data.begin(), rr.data.end());
      }
      co_return got;
    }());
    EXPECT_EQ(reply, "hello");
    ASSERT_EQ(echoed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(echoed.get());

    // A datagram from the server reaches the client.
    const std::vector<std::uint8_t> payload{1, 2, 3};
    auto datagram = run(client->executor(), [client, server, payload]() -> asio::awaitable<bool> {
      for (int attempt = 0; attempt < 20; ++attempt) {
        server->send_datagram(payload);
        asio::steady_timer t(client->executor(), std::chrono::milliseconds(200));
        auto got = co_await (client->read_datagram() || t.async_wait(asio::use_awaitable));
        if (got.index() == 0) co_return std::get<0>(got).ok() && std::get<0>(got).value() == payload;
      }
      co_return false;
    }());
    EXPECT_TRUE(datagram);

    // The client's close reaches the server with its code.
    client->close(5, "done");
    auto closed = run(
        server->executor(),
        [server]() -> asio::awaitable<ConnectionError> { co_return co_await server->closed(); }(),
        std::chrono::seconds(5));
    EXPECT_EQ(closed.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(closed.code, 5u);
  }
}

}  // namespace
}  // namespace hq::quic::testing

// The impaired-network host that drives the engine itself: endpoints on an
// io_context run by two threads, the server reading and checking each byte
// against the pattern as it arrives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "impaired/impaired_host.h"
#include "support/byte_pattern.h"
#include "support/engine_endpoints.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;
using quic::Connection;
using quic::ConnectionError;
using quic::Endpoint;

struct Progress {
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> wrong_byte{false};
};

using Connected = std::pair<std::shared_ptr<Connection>, std::optional<ConnectionError>>;

quic::UdpAddress udp_address(const std::string& text) {
  const auto colon = text.rfind(':');
  return quic::UdpAddress(asio::ip::make_address(text.substr(0, colon)),
                          static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
}

class EngineHost : public ImpairedHost {
 public:
  explicit EngineHost(NetnsPair& net) : net_(net) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    {
      NetnsPair::Enter in(net_, NetnsPair::A);
      server_ = make_engine_endpoint(io_, *identity_of_fill(1), true, net_.address(NetnsPair::A));
    }
    {
      NetnsPair::Enter in(net_, NetnsPair::B);
      client_ = make_engine_endpoint(io_, *identity_of_fill(2), false, net_.address(NetnsPair::B));
    }
  }

  ~EngineHost() override {
    finish();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string server_address() const override {
    std::error_code ec;
    return net_.address(NetnsPair::A) + ":" + std::to_string(server_->local_address(ec).port());
  }

  Handshakes handshakes(const std::string& to, std::uint64_t count, std::uint64_t max_retries,
                        std::chrono::seconds limit) override {
    Handshakes result;
    auto accepted = accept_handshakes(count);
    std::vector<std::future<Connected>> attempts;
    for (std::uint64_t i = 0; i < count; ++i) attempts.push_back(connect(to));
    std::vector<std::shared_ptr<Connection>> live;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "attempt " << i << " still running after " << limit.count() << " s";
        break;
      }
      auto [conn, err] = attempts[i].get();
      if (conn) {
        ++result.completed;
        live.push_back(conn);
        continue;
      }
      result.ended.push_back({std::nullopt, err->text()});
      if (++result.retried > max_retries) break;
      attempts.push_back(connect(to));
    }
    EXPECT_EQ(accepted.wait_for(30s), std::future_status::ready);
    return result;
  }

  Outcome transfer(const std::string& to, std::uint64_t total, std::chrono::seconds limit,
                   const std::function<void()>& during) override {
    auto progress = std::make_shared<Progress>();
    progress_ = progress;
    auto ep = server_;
    auto server_side = asio::co_spawn(
        ep->executor(),
        [ep, progress, total]() -> asio::awaitable<Outcome> {
          auto c = co_await ep->accept();
          if (!c) co_return Outcome{false, true, "no connection"};
          if (auto err = co_await c->handshake()) co_return Outcome{false, true, err->text()};
          auto bi = co_await c->accept_bi();
          if (!bi.ok()) co_return Outcome{false, true, bi.error().text()};
          std::uint64_t at = 0;
          for (;;) {
            auto r = co_await bi.value().recv.read(65536);
            if (r.kind == quic::ReadResult::Kind::End) co_return Outcome{at == total, false, ""};
            if (r.kind != quic::ReadResult::Kind::Data)
              co_return Outcome{false, true, (co_await c->closed()).text()};
            for (auto b : r.data) {
              if (b != pattern_byte(at++)) progress->wrong_byte = true;
            }
            progress->received = at;
          }
        },
        asio::use_future);

    auto connected = connect(to);
    if (connected.wait_for(limit) != std::future_status::ready) return Outcome{false, true, "no handshake"};
    // Named, not bound: lambdas below capture conn (clang 14 cannot capture
    // a structured binding).
    auto [connection, err] = connected.get();
    std::shared_ptr<Connection> conn = std::move(connection);
    if (!conn) return Outcome{false, true, err->text()};
    auto client_side = asio::co_spawn(
        conn->executor(),
        [conn, total]() -> asio::awaitable<void> {
          auto bi = co_await conn->open_bi();
          if (!bi.ok()) co_return;
          std::vector<std::uint8_t> chunk(65536);
          for (std::uint64_t at = 0; at < total;) {
            const auto n = std::min<std::uint64_t>(chunk.size(), total - at);
            fill_pattern({chunk.data(), n}, at);
            auto w = co_await bi.value().send.write_all({chunk.data(), n});
            if (w.error) co_return;
            at += n;
          }
          bi.value().send.finish();
          co_await bi.value().send.stopped();
          // The reader's end must arrive before the client goes away.
          co_await conn->closed();
        },
        asio::use_future);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (during) during();
    if (server_side.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "transfer did not finish in " << limit.count() << " s; " << progress->received
                    << " of " << total << " bytes arrived";
      conn->close(0, "timed out");
      server_->close(0, "timed out");
      server_side.wait_for(10s);
      client_side.wait_for(10s);
      return Outcome{};
    }
    auto outcome = server_side.get();
    EXPECT_FALSE(progress->wrong_byte) << "a byte differed from what was sent";
    conn->close(0, "done");
    client_side.wait_for(10s);
    std::printf("[ transfer ] %llu of %llu bytes, %s\n",
                static_cast<unsigned long long>(progress->received.load()),
                static_cast<unsigned long long>(total),
                outcome.complete ? "complete" : (outcome.closed ? outcome.reason.c_str() : "incomplete"));
    return outcome;
  }

  std::uint64_t received() const override { return progress_ ? progress_->received.load() : 0; }

  bool wait_received(std::uint64_t bytes, std::chrono::seconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received() < bytes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  void finish() override {
    if (!server_) return;
    server_->close(0, "test over");
    client_->close(0, "test over");
    // Let the closes go out before the executor stops.
    for (auto& ep : {server_, client_}) {
      asio::co_spawn(
          ep->executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future)
          .wait_for(5s);
    }
    server_.reset();
    client_.reset();
  }

 private:
  // Connects and waits for the handshake; null with the error on failure.
  std::future<Connected> connect(const std::string& to) {
    auto ep = client_;
    return asio::co_spawn(
        ep->executor(),
        [ep, to = udp_address(to)]() -> asio::awaitable<Connected> {
          auto o = ep->connect(to, "halvora.local");
          if (!o.connection)
            co_return Connected{nullptr, ConnectionError{ConnectionError::Kind::LocallyClosed, 0, o.error}};
          auto err = co_await o.connection->handshake();
          co_return Connected{err ? nullptr : o.connection, err};
        },
        asio::use_future);
  }

  // Accepts `count` connections and completes their handshakes (failures
  // are counted, not kept).
  std::future<int> accept_handshakes(std::uint64_t count) {
    auto ep = server_;
    return asio::co_spawn(
        ep->executor(),
        [ep, count]() -> asio::awaitable<int> {
          auto done = std::make_shared<std::atomic<int>>(0);
          for (std::uint64_t i = 0; i < count; ++i) {
            auto c = co_await ep->accept();
            if (!c) break;
            asio::co_spawn(
                ep->executor(),
                [c, done]() -> asio::awaitable<void> {
                  if (!co_await c->handshake()) ++*done;
                  co_await c->closed();
                },
                asio::detached);
          }
          co_return static_cast<int>(count);
        },
        asio::use_future);
  }

  NetnsPair& net_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<Endpoint> server_, client_;
  std::shared_ptr<Progress> progress_;
};

}  // namespace

std::unique_ptr<ImpairedHost> make_engine_host(NetnsPair& net) { return std::make_unique<EngineHost>(net); }

}  // namespace hq::testing

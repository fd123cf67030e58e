// Arbitrary datagrams into engine endpoints that carry one live connection.
//
// A client connects to an accepting endpoint through a UDP relay on
// loopback. Each input becomes one datagram that the relay sends from the
// live connection's own path, towards the server or towards the client:
// raw bytes, a short header with the live connection's DCID, a long header,
// or a real packet of the connection captured by the relay and then
// mutated. A datagram the other way through the connection follows it as a
// barrier, so the input has been processed when the next one starts.
//
// Nothing in an input can be authenticated, so the live connection must
// survive every one of them; the harness aborts when it does not.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quic/connection_id.h"
#include "support/engine_endpoints.h"
#include "support/udp_relay.h"

namespace {

using hq::testing::UdpRelay;
using Direction = UdpRelay::Direction;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "endpoint_datagram_fuzz: %s\n", why);
  std::abort();
}

// Counts the datagrams one side of the live connection receives, and
// records how the connection ended.
struct Receiver {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t received = 0;
  std::optional<hq::quic::ConnectionError> ended;

  bool wait_beyond(std::uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return received > count || ended; }) && !ended;
  }
};

// Reads the barrier stream of one side until it ends.
asio::awaitable<void> read_pings(std::shared_ptr<hq::quic::Connection> conn, hq::quic::RecvStream stream,
                                 std::shared_ptr<Receiver> rx) {
  for (;;) {
    auto r = co_await stream.read(4096);
    if (r.kind != hq::quic::ReadResult::Kind::Data) {
      auto why = co_await conn->closed();
      std::lock_guard lock(rx->mutex);
      rx->ended = why;
      rx->cv.notify_all();
      co_return;
    }
    std::lock_guard lock(rx->mutex);
    rx->received += r.data.size();
    rx->cv.notify_all();
  }
}

// One end of the live connection and its half of the barrier stream.
struct Side {
  std::shared_ptr<hq::quic::Connection> conn;
  hq::quic::SendStream send;  // strand only
  std::shared_ptr<Receiver> rx = std::make_shared<Receiver>();

  void ping() {
    asio::co_spawn(
        conn->executor(),
        [this]() -> asio::awaitable<void> {
          const std::uint8_t byte = 0x70;
          co_await send.write_all({&byte, 1});
        },
        asio::detached);
  }
};

// What the relay saw of the live connection, per direction.
struct Captured {
  std::mutex mutex;
  Bytes first_long[2];  // the first long-header datagram (the Initial)
  Bytes last_short[2];  // the latest short-header datagram
};

class Harness {
 public:
  Harness() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    server_ep_ = hq::testing::make_engine_endpoint(io_, *hq::testing::identity_of_fill(1), true);
    std::error_code ec;
    auto server_addr = server_ep_->local_address(ec);
    auto target = hq::testing::SocketAddress::parse("127.0.0.1:" + std::to_string(server_addr.port()));
    relay_ = std::make_unique<UdpRelay>(
        target, UdpRelay::Options{
                    .observer = [this](Direction d, std::span<const std::uint8_t> b) { observe(d, b); }});
    asio::co_spawn(server_ep_->executor(), accept_loop(), asio::detached);
    connect();
  }

  ~Harness() {
    server_ep_->close(0, "done");
    if (client_ep_) client_ep_->close(0, "done");
    // Stream halves go away on their strand.
    for (auto* side : {&server_, &client_}) {
      if (!side->conn) continue;
      asio::co_spawn(
          side->conn->executor(),
          [side]() -> asio::awaitable<void> {
            side->send = {};
            co_return;
          },
          asio::use_future)
          .wait_for(std::chrono::seconds(5));
      side->conn.reset();
    }
    barrier(server_ep_->executor());
    relay_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void run(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    const std::uint8_t mode = input[0];
    const Direction direction = (mode & 1) ? Direction::ToSender : Direction::ToTarget;
    relay_->inject(direction, shape((mode >> 1) & 7, direction, input.subspan(1)));
    confirm_alive(direction);
  }

 private:
  // Makes the datagram of one input.
  Bytes shape(int kind, Direction direction, std::span<const std::uint8_t> rest) {
    const int d = static_cast<int>(direction);
    Bytes first_long, last_short;
    {
      std::lock_guard lock(captured_.mutex);
      first_long = captured_.first_long[d];
      last_short = captured_.last_short[d];
    }
    Bytes out;
    switch (kind) {
      case 0:  // raw
        out.assign(rest.begin(), rest.end());
        break;
      case 1:    // short header for the live connection
      case 2: {  // the same, first byte as given
        std::uint8_t first = rest.empty() ? 0x40 : rest[0];
        if (kind == 1) first = static_cast<std::uint8_t>((first & 0x3f) | 0x40);
        out.push_back(first);
        if (last_short.size() > hq::quic::kLocalCidLength) {
          out.insert(out.end(), last_short.begin() + 1, last_short.begin() + 1 + hq::quic::kLocalCidLength);
        }
        if (!rest.empty()) out.insert(out.end(), rest.begin() + 1, rest.end());
        break;
      }
      case 3:  // long header, fixed bit set
        out.assign(rest.begin(), rest.end());
        if (!out.empty()) out[0] |= 0xc0;
        break;
      case 4:  // the connection's first Initial, mutated
      case 5:  // a real 1-RTT packet of the connection, mutated
        out = kind == 4 ? first_long : last_short;
        for (std::size_t i = 0; i + 1 < rest.size() && !out.empty(); i += 2)
          out[rest[i] % out.size()] ^= rest[i + 1];
        break;
      case 6:  // a real packet with bytes coalesced after it
        out = last_short.empty() ? first_long : last_short;
        out.insert(out.end(), rest.begin(), rest.end());
        break;
      default:  // a truncated real packet
        out = first_long;
        out.resize(rest.empty() ? 0 : rest[0] % (out.size() + 1));
        break;
    }
    if (out.size() > 65507) out.resize(65507);
    return out;
  }

  // A byte on the barrier stream in the same direction as the injected
  // datagram, relayed after it: once it arrives the injected datagram has
  // been read. An ended connection is a failure.
  void confirm_alive(Direction direction) {
    const bool to_server = direction == Direction::ToTarget;
    auto& sender = to_server ? client_ : server_;
    auto& rx = *(to_server ? server_ : client_).rx;
    std::uint64_t before;
    {
      std::lock_guard lock(rx.mutex);
      before = rx.received;
    }
    sender.ping();
    if (rx.wait_beyond(before, std::chrono::seconds(10))) return;
    std::lock_guard lock(rx.mutex);
    if (rx.ended) {
      std::fprintf(stderr, "live connection ended: %s\n", rx.ended->text().c_str());
      die("an unauthenticated datagram ended the live connection");
    }
    die("the live connection stopped carrying stream data");
  }

  void observe(Direction direction, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const int d = static_cast<int>(direction);
    std::lock_guard lock(captured_.mutex);
    if (bytes[0] & 0x80) {
      if (captured_.first_long[d].empty()) captured_.first_long[d].assign(bytes.begin(), bytes.end());
    } else if (bytes.size() > 1 + hq::quic::kLocalCidLength) {
      captured_.last_short[d].assign(bytes.begin(), bytes.end());
    }
  }

  // The first connection is the live one; the rest were made from fuzz
  // input and are closed at once.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto conn = co_await server_ep_->accept();
      if (!conn) co_return;
      if (!live_accepted_.exchange(true)) {
        asio::co_spawn(server_ep_->executor(), finish_live_accept(conn), asio::detached);
      } else {
        conn->close(0, "");
      }
    }
  }

  asio::awaitable<void> finish_live_accept(std::shared_ptr<hq::quic::Connection> conn) {
    auto err = co_await conn->handshake();
    live_promise_.set_value(err ? nullptr : conn);
  }

  void connect() {
    client_ep_ = hq::testing::make_engine_endpoint(io_, *hq::testing::identity_of_fill(2), false);
    auto front = relay_->front_address();
    auto to = hq::quic::UdpAddress(asio::ip::make_address("127.0.0.1"), front.port());
    auto ep = client_ep_;
    auto client = asio::co_spawn(
        ep->executor(),
        [ep, to]() -> asio::awaitable<std::shared_ptr<hq::quic::Connection>> {
          auto o = ep->connect(to, "halvora.local");
          if (!o.connection) co_return nullptr;
          auto err = co_await o.connection->handshake();
          co_return err ? nullptr : o.connection;
        },
        asio::use_future);
    if (client.wait_for(std::chrono::seconds(10)) != std::future_status::ready) die("handshake timed out");
    client_.conn = client.get();
    auto server = live_promise_.get_future();
    if (server.wait_for(std::chrono::seconds(10)) != std::future_status::ready) die("accept timed out");
    server_.conn = server.get();
    if (!client_.conn || !server_.conn) die("handshake failed");

    // The barrier stream: the client opens it with one byte, the server
    // accepts it, and each side reads what the other writes.
    auto open = [this]() -> asio::awaitable<bool> {
      auto bi = co_await client_.conn->open_bi();
      if (!bi.ok()) co_return false;
      client_.send = std::move(bi.value().send);
      asio::co_spawn(client_.conn->executor(),
                     read_pings(client_.conn, std::move(bi.value().recv), client_.rx), asio::detached);
      const std::uint8_t hello = 0x68;
      auto w = co_await client_.send.write_all({&hello, 1});
      co_return !w.error;
    };
    auto accept = [this]() -> asio::awaitable<bool> {
      auto bi = co_await server_.conn->accept_bi();
      if (!bi.ok()) co_return false;
      server_.send = std::move(bi.value().send);
      asio::co_spawn(server_.conn->executor(),
                     read_pings(server_.conn, std::move(bi.value().recv), server_.rx), asio::detached);
      co_return true;
    };
    auto opened = asio::co_spawn(client_.conn->executor(), open(), asio::use_future);
    auto accepted = asio::co_spawn(server_.conn->executor(), accept(), asio::use_future);
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !opened.get() ||
        accepted.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !accepted.get()) {
      die("barrier stream failed");
    }
    // Both directions must have carried a short-header packet before the
    // fuzzing starts, so the captures hold the live connection IDs.
    confirm_alive(Direction::ToTarget);
    confirm_alive(Direction::ToSender);
  }

  static void barrier(const asio::any_io_executor& ex) {
    asio::co_spawn(
        ex, []() -> asio::awaitable<void> { co_return; }, asio::use_future)
        .wait_for(std::chrono::seconds(5));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::shared_ptr<hq::quic::Endpoint> server_ep_;
  std::shared_ptr<hq::quic::Endpoint> client_ep_;
  std::unique_ptr<UdpRelay> relay_;
  Captured captured_;
  std::atomic<bool> live_accepted_{false};
  std::promise<std::shared_ptr<hq::quic::Connection>> live_promise_;
  Side server_;
  Side client_;
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness();
  std::atexit([] {
    delete harness;
    harness = nullptr;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->run({data, size});
  return 0;
}

// A UDP relay between one client and one server on loopback, for tests
// that need to silence the path (while blackholed it drops everything),
// lose chosen datagrams of the client's (a filter decides), or lengthen it
// (each datagram waits `delay` before it goes on), and that look at when the
// server's datagrams left it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hq::quic::testing {

class UdpRelay {
 public:
  struct Datagram {
    std::chrono::steady_clock::time_point arrived;
    std::vector<std::uint8_t> bytes;
  };

  explicit UdpRelay(asio::ip::udp::endpoint server, std::chrono::milliseconds delay = {})
      : server_(server),
        delay_(delay),
        socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UdpRelay() {
    io_.stop();
    thread_.join();
  }

  // Where the client connects instead of the server.
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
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
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      if (!blackholed_) {
        const bool from_server = from_ == server_;
        bool pass = true;
        {
          std::lock_guard lock(mutex_);
          if (from_server) {
            from_server_.push_back(
                {std::chrono::steady_clock::now(), {buffer_.begin(), buffer_.begin() + n}});
          } else {
            client_ = from_;
            pass = !client_filter_ || client_filter_(n);
          }
        }
        const auto to = from_server ? client_ : server_;
        if (pass && to.port() != 0) forward(to, n);
      }
      receive();
    });
  }

  void forward(const asio::ip::udp::endpoint& to, std::size_t n) {
    std::error_code ec;
    if (delay_.count() == 0) {
      socket_.send_to(asio::buffer(buffer_.data(), n), to, 0, ec);
      return;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(buffer_.begin(), buffer_.begin() + n);
    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
    timer->async_wait([this, timer, bytes, to](std::error_code wait_ec) {
      std::error_code send_ec;
      if (!wait_ec) socket_.send_to(asio::buffer(*bytes), to, 0, send_ec);
    });
  }

  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  std::chrono::milliseconds delay_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint from_;
  asio::ip::udp::endpoint client_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::atomic<bool> blackholed_{false};
  mutable std::mutex mutex_;
  std::vector<Datagram> from_server_;
  std::function<bool(std::size_t)> client_filter_;
  std::thread thread_;
};

}  // namespace hq::quic::testing

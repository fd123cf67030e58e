// A UDP relay between one client and one server on loopback, for tests
// that need to silence the path: while blackholed it drops everything.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <thread>

namespace hq::quic::testing {

class UdpRelay {
 public:
  explicit UdpRelay(asio::ip::udp::endpoint server)
      : server_(server), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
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

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      if (!blackholed_) {
        if (from_ == server_) {
          if (client_.port() != 0) socket_.send_to(asio::buffer(buffer_.data(), n), client_, 0, ec);
        } else {
          client_ = from_;
          socket_.send_to(asio::buffer(buffer_.data(), n), server_, 0, ec);
        }
      }
      receive();
    });
  }

  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint from_;
  asio::ip::udp::endpoint client_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::atomic<bool> blackholed_{false};
  std::thread thread_;
};

}  // namespace hq::quic::testing

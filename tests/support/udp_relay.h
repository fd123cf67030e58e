// A UDP relay for tests: datagrams that reach its front socket go to a fixed
// target from its back socket, and the target's answers go back to the last
// sender seen at the front. It can hold every datagram for a fixed delay,
// move its back socket to a new port (what a NAT rebinding looks like to the
// target), show each datagram to an observer, inject datagrams of its own
// in either direction, and lose the datagrams a test picks.
//
// One thread moves the datagrams; inject() and rebind() may be called from
// any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hq::testing {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  // "127.0.0.1:4433" or "[::1]:4433"; throws std::invalid_argument.
  static SocketAddress parse(const std::string& text);
  std::string to_string() const;
  std::uint16_t port() const;
  bool operator==(const SocketAddress& other) const;
};

class UdpRelay {
 public:
  enum class Direction { ToTarget, ToSender };
  // Runs on the relay thread for every datagram it forwards.
  using Observer = std::function<void(Direction, std::span<const std::uint8_t>)>;
  // Runs on the relay thread for every datagram that reached it; true loses
  // the datagram on the way.
  using Dropper = std::function<bool(Direction, std::span<const std::uint8_t>)>;

  struct Options {
    std::string bind_address = "127.0.0.1";  // both sockets, port chosen by the system
    std::chrono::milliseconds delay{0};      // each way
    Observer observer;
    Dropper drop = {};
  };

  UdpRelay(const SocketAddress& target, Options options);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where senders send to reach the target through the relay.
  SocketAddress front_address() const;
  // Where the target sees the relayed datagrams come from.
  SocketAddress back_address() const;

  // Sends `bytes` now, bypassing the delay: towards the target from the
  // back socket, or towards the last front sender from the front socket
  // (dropped when none was seen yet).
  void inject(Direction direction, std::span<const std::uint8_t> bytes);

  // Replaces the back socket by one on a new port; datagrams already on
  // their way to the old one are lost, as across a real rebinding.
  void rebind();

  // Decides, on the relay thread after the observer, whether a datagram
  // goes on (until set, every one does); one that does not is lost.
  using Filter = std::function<bool(Direction, std::span<const std::uint8_t>)>;
  void set_filter(Filter pass);

  // Datagrams forwarded so far in each direction.
  std::uint64_t forwarded(Direction direction) const;

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    Direction direction;
    std::vector<std::uint8_t> bytes;
  };

  void run();
  bool passes(Direction direction, std::span<const std::uint8_t> bytes);
  void receive(int fd, Direction direction);
  void send(Direction direction, std::span<const std::uint8_t> bytes);
  void release_due();

  SocketAddress target_;
  Options options_;
  int front_ = -1;
  std::atomic<int> back_{-1};
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;  // sender_, retired_ sockets, send() vs rebind()
  SocketAddress sender_;
  bool have_sender_ = false;
  std::vector<int> retired_;
  std::deque<Held> held_;  // relay thread only; due times are in order
  std::mutex filter_mutex_;
  Filter filter_;
  std::atomic<std::uint64_t> forwarded_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hq::testing

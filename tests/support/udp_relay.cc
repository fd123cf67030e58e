/*
 * Forwards UDP datagrams between the last sender seen at a front socket and a fixed target behind
 * a back socket. One thread runs run(), which polls both sockets and a wake pipe, hands readable
 * sockets to receive() and sends delayed datagrams through release_due(). receive() either sends
 * at once through send() or queues in held_, which that thread alone touches. mutex_ guards
 * sender_, retired_ and the use of the back socket, since inject() and rebind() work on the
 * caller's thread; filter_mutex_ guards the filter separately. The destructor has to stop and join
 * the thread before it closes the descriptors.
 */
#include "support/udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hq::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

int open_socket(const std::string& address) {
  auto bind_to =
      SocketAddress::parse(address.find(':') == std::string::npos ? address + ":0" : "[" + address + "]:0");
  int fd = ::socket(bind_to.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Room for the bursts a QUIC sender makes while the relay is busy.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to.storage), bind_to.len) != 0) fail("bind");
  return fd;
}

SocketAddress local_of(int fd) {
  SocketAddress a;
  a.len = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0) fail("getsockname");
  return a;
}

}  // namespace

SocketAddress SocketAddress::parse(const std::string& text) {
  SocketAddress a;
  // The last colon splits off the port, so "[::1]:4433" gives host "[::1]" and port 4433.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + text);
  std::string host = text.substr(0, colon);
  int port = std::stoi(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1) {
      throw std::invalid_argument("bad address " + text);
    }
    a.len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
      throw std::invalid_argument("bad address " + text);
    a.len = sizeof *v4;
  }
  return a;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string for an
    // overlapping copy (its bug 105329).
    std::string text = "[";
    text += buf;
    text += "]:";
    text += std::to_string(port());
    return text;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port());
}

std::uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Compares raw bytes, port included, and so relies on storage{} zeroing the fields and padding
  // that parse() leaves unset.
  return len == other.len && std::memcmp(&storage, &other.storage, len) == 0;
}

UdpRelay::UdpRelay(const SocketAddress& target, Options options)
    : target_(target), options_(std::move(options)) {
  front_ = open_socket(options_.bind_address);
  back_ = open_socket(options_.bind_address);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) fail("pipe2");
  // Started last, because run() uses both sockets and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  char byte = 0;
  // Wakes a poll() that may have no timeout, so that the loop gets to see stop_. Datagrams in
  // held_ that are not yet due are never sent.
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(front_);
  ::close(back_);
  for (int fd : retired_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

SocketAddress UdpRelay::front_address() const { return local_of(front_); }
SocketAddress UdpRelay::back_address() const { return local_of(back_); }

std::uint64_t UdpRelay::forwarded(Direction direction) const {
  return forwarded_[static_cast<int>(direction)].load();
}

void UdpRelay::inject(Direction direction, std::span<const std::uint8_t> bytes) { send(direction, bytes); }

void UdpRelay::rebind() {
  // Opened before the swap, so a failure throws with the old socket still in use.
  int fresh = open_socket(options_.bind_address);
  std::lock_guard lock(mutex_);
  // The old descriptor is parked rather than closed, because the relay thread may be polling or
  // reading it; run() closes it at the end of a pass.
  retired_.push_back(back_.exchange(fresh));
  char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
}

void UdpRelay::send(Direction direction, std::span<const std::uint8_t> bytes) {
  // Holding the lock across sendto() keeps run() from closing a retired back socket in mid-send.
  std::lock_guard lock(mutex_);
  if (direction == Direction::ToTarget) {
    ::sendto(back_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target_.storage),
             target_.len);
  } else if (have_sender_) {
    ::sendto(front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sender_.storage),
             sender_.len);
  }
}

void UdpRelay::set_filter(Filter pass) {
  std::lock_guard lock(filter_mutex_);
  filter_ = std::move(pass);
}

bool UdpRelay::passes(Direction direction, std::span<const std::uint8_t> bytes) {
  // The filter runs with filter_mutex_ held, so it must not call set_filter(); it may call
  // inject(), which takes the other mutex.
  std::lock_guard lock(filter_mutex_);
  return !filter_ || filter_(direction, bytes);
}

void UdpRelay::receive(int fd, Direction direction) {
  std::uint8_t buf[65536];
  for (;;) {
    SocketAddress from;
    from.len = sizeof from.storage;
    auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.len);
    if (n < 0) return;  // EAGAIN, or a socket rebind() retired
    if (direction == Direction::ToTarget) {
      // inject() reads the sender from other threads. The lock ends with this block, so send() can
      // take the same mutex further down.
      std::lock_guard lock(mutex_);
      sender_ = from;
      have_sender_ = true;
    } else if (!(from == target_)) {
      continue;  // only the target talks to the back socket
    }
    std::span<const std::uint8_t> bytes(buf, static_cast<std::size_t>(n));
    // The order decides who sees what: the observer is not shown what drop loses, but it is shown
    // what the filter then holds back.
    if (options_.drop && options_.drop(direction, bytes)) continue;
    if (options_.observer) options_.observer(direction, bytes);
    if (!passes(direction, bytes)) continue;
    // Counted on acceptance, so a datagram still waiting in held_ is included; injected ones are
    // not.
    forwarded_[static_cast<int>(direction)]++;
    if (options_.delay.count() == 0) {
      send(direction, bytes);
    } else {
      // One fixed delay keeps due times in arrival order, which lets release_due() stop at the
      // first entry that is not due.
      held_.push_back(
          {std::chrono::steady_clock::now() + options_.delay, direction, {bytes.begin(), bytes.end()}});
    }
  }
}

void UdpRelay::release_due() {
  auto now = std::chrono::steady_clock::now();
  while (!held_.empty() && held_.front().due <= now) {
    send(held_.front().direction, held_.front().bytes);
    held_.pop_front();
  }
}

void UdpRelay::run() {
  while (!stop_) {
    int timeout_ms = -1;
    if (!held_.empty()) {
      auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - std::chrono::steady_clock::now());
      // Rounding up avoids waking early: 2.3 ms left becomes 3. An overdue entry gives a negative
      // wait, raised to 0 because poll() takes a negative timeout as forever.
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }
    // Copied once per pass, so that poll() and receive() use the same descriptor even if rebind()
    // swaps back_ meanwhile.
    int back = back_.load();
    pollfd fds[3] = {{front_, POLLIN, 0}, {back, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    if (fds[2].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents) receive(front_, Direction::ToTarget);
    if (fds[1].revents) receive(back, Direction::ToSender);
    release_due();
    std::lock_guard lock(mutex_);
    for (int fd : retired_) ::close(fd);
    retired_.clear();
  }
}

}  // namespace hq::testing

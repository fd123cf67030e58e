// hq_path_relay: a UDP relay that makes loopback look like a long path.
// Datagrams that reach its front socket go to a fixed target from its back
// socket; the target's answers go back to the last front sender. Each
// datagram is held for a fixed delay, may be dropped at random, and is
// dropped when its direction already holds as many datagrams as the queue
// allows (a router's buffer). It prints its counters when it ends.
//
// usage: hq_path_relay --listen ADDR --target ADDR [--delay-ms D] [--loss PCT]
//                      [--queue N] [--seed S] [--max-secs S]
// D is each way (the path's round trip is 2 D); PCT applies to each
// direction independently. Ends on SIGINT, SIGTERM or after --max-secs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Holds an address of either family with the length that bind and sendmmsg need. The storage
// starts zeroed, so setting just the family gives the wildcard address and port 0, which is how
// main binds the back socket.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Splits at the last colon, so the colons of an IPv6 host stay with the host: "[::1]:9000" gives
// "[::1]" and 9000, and the brackets come off before inet_pton. An IPv6 host without brackets
// reaches the IPv4 branch and is refused there. Host names are not resolved.
bool parse_address(const std::string& text, Address& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port < 0 || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.len = sizeof *v6;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  out.len = sizeof *v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

// Returns a descriptor the caller must close, or -1. The socket has to be non-blocking because
// release_due sends without a flag of its own: a full buffer must come back as an error, not stall
// both directions.
int open_socket(const Address& bind_to) {
  const int fd = ::socket(bind_to.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Bursts of a fast sender must wait in the socket, not be lost there:
  // losses are the relay's own decision.
  const int size = 16 << 20;
  // The FORCE variants may exceed the system's buffer limit but need CAP_NET_ADMIN. Without it the
  // plain option is tried, which the kernel caps at that limit; a smaller buffer is accepted
  // silently.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to.storage), bind_to.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Settings shared by both lanes. The queue limit counts datagrams per lane, not in total.
struct Options {
  Address listen;
  Address target;
  std::chrono::microseconds delay{0};
  double loss = 0.0;  // probability per datagram
  std::size_t queue = 8192;
  std::uint64_t seed = 1;
  double max_secs = 3600;
};

// One direction of the path: what it holds and what it counted.
struct Lane {
  // The bytes are a copy, because the buffer a datagram was received into is reused by the next
  // batch.
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Held> held;  // due times are in order: the delay is fixed
  // A datagram counts as received first, and then it is lost, overflowed or put in the queue.
  std::uint64_t received = 0, forwarded = 0, bytes_forwarded = 0, lost = 0, overflowed = 0, send_failed = 0;
  std::size_t peak = 0;
  // Burstiness: the most datagrams that arrived within one millisecond, and
  // in how many milliseconds of the span from the first to the last any did.
  std::int64_t ms_slot = -1, first_slot = -1;
  // in_slot is the running count for ms_slot. Arrivals of 3, 0 and 5 in three successive
  // milliseconds give peak_per_ms 5, busy_ms 2 and a span of 3.
  std::uint64_t in_slot = 0, peak_per_ms = 0, busy_ms = 0;
};

// A signal handler may do little more than set a flag of this type; run() checks it on every turn.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr std::size_t kBatch = 64;
// Above the largest UDP payload, so recvmmsg does not cut a datagram short.
constexpr std::size_t kMaxDatagram = 65536;

// Runs on one thread, so the lanes, the spare buffers and the generator need no locks. The two
// descriptors are borrowed: main opens and closes them.
class Relay {
 public:
  Relay(const Options& options, int front, int back) : options_(options), front_(front), back_(back) {
    rng_.seed(options.seed);
    for (auto& buffer : buffers_) buffer.resize(kMaxDatagram);
  }

  // Each turn sends what is due, sleeps until the next due time or an arrival, then reads. With a
  // delay of 0 a datagram read in one turn leaves at the top of the next. What is still held at
  // the end is not sent.
  void run() {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.max_secs));
    while (!g_stop && Clock::now() < end) {
      release_due(lanes_[0], back_, &options_.target);
      // Answers have no destination until a front datagram has shown an address. They go to the
      // sender known at release time, not the one known when the answer arrived.
      if (have_sender_) release_due(lanes_[1], front_, &sender_);
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      const timespec timeout = wait_time(end);
      // A signal ends the wait with EINTR and leaves both revents at 0, so nothing is read and the
      // loop condition then sees g_stop.
      if (::ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) receive(front_, lanes_[0], true);
      if (fds[1].revents & POLLIN) receive(back_, lanes_[1], false);
    }
  }

  // The span includes both end milliseconds: first slot 100 and last slot 104 give 5. A lane
  // without arrivals prints 0.
  void print(std::FILE* out) const {
    const char* names[2] = {"to_target", "to_sender"};
    for (int i = 0; i < 2; ++i) {
      const Lane& l = lanes_[i];
      std::fprintf(
          out,
          "relay %s received=%llu forwarded=%llu bytes=%llu lost=%llu overflowed=%llu "
          "send_failed=%llu peak_queue=%zu peak_per_ms=%llu busy_ms=%llu span_ms=%lld\n",
          names[i], static_cast<unsigned long long>(l.received), static_cast<unsigned long long>(l.forwarded),
          static_cast<unsigned long long>(l.bytes_forwarded), static_cast<unsigned long long>(l.lost),
          static_cast<unsigned long long>(l.overflowed), static_cast<unsigned long long>(l.send_failed),
          l.peak, static_cast<unsigned long long>(l.peak_per_ms), static_cast<unsigned long long>(l.busy_ms),
          static_cast<long long>(l.first_slot < 0 ? 0 : l.ms_slot - l.first_slot + 1));
    }
  }

 private:
  // Looking at the front of each queue is enough because due times are in order. The 100 ms cap
  // bounds how late a stop is noticed if the signal lands just before ppoll starts.
  timespec wait_time(Clock::time_point end) const {
    Clock::time_point next = std::min(end, Clock::now() + std::chrono::milliseconds(100));
    for (const Lane& l : lanes_)
      if (!l.held.empty()) next = std::min(next, l.held.front().due);
    // A due time may already have passed; ppoll rejects a negative timeout with EINVAL, which
    // would end run().
    const auto ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }

  // Reads batches until the socket has no more. All datagrams of a batch share one arrival time,
  // and so one due time.
  void receive(int fd, Lane& lane, bool from_front) {
    for (;;) {
      // The headers are rebuilt for every batch, since the kernel overwrites the name lengths and
      // message lengths in them.
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iovs{};
      std::array<Address, kBatch> from{};
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {buffers_[i].data(), buffers_[i].size()};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i].storage;
        msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
      }
      const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      const auto now = Clock::now();
      const auto due = now + options_.delay;
      const std::int64_t slot =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      // The slot starts at -1, so the first batch opens a new millisecond too.
      if (slot != lane.ms_slot) lane.ms_slot = slot, lane.in_slot = 0, ++lane.busy_ms;
      if (lane.first_slot < 0) lane.first_slot = slot;
      lane.in_slot += static_cast<std::uint64_t>(n);
      lane.peak_per_ms = std::max(lane.peak_per_ms, lane.in_slot);
      for (int i = 0; i < n; ++i) {
        ++lane.received;
        // The sender is noted before the loss draw, so even a dropped datagram redirects the
        // answers.
        if (from_front) {
          std::memcpy(&sender_.storage, &from[i].storage, msgs[i].msg_hdr.msg_namelen);
          sender_.len = msgs[i].msg_hdr.msg_namelen;
          have_sender_ = true;
        }
        // Draws lie in [0, 1), so a loss of 1 drops everything. A loss of 0 draws nothing. Both
        // lanes take from one generator, so which datagram gets which draw depends on the order of
        // arrival.
        if (options_.loss > 0 && chance_(rng_) < options_.loss) {
          ++lane.lost;
          continue;
        }
        if (lane.held.size() >= options_.queue) {
          ++lane.overflowed;
          continue;
        }
        std::vector<std::uint8_t> bytes = take_spare();
        bytes.assign(buffers_[i].data(), buffers_[i].data() + msgs[i].msg_len);
        lane.held.push_back({due, std::move(bytes)});
        lane.peak = std::max(lane.peak, lane.held.size());
      }
      // A short batch means the socket was drained, which saves a further call.
      if (static_cast<std::size_t>(n) < kBatch) return;
    }
  }

  // Sends in arrival order what was due on entry. The time is read once, so datagrams falling due
  // meanwhile wait for the next turn.
  void release_due(Lane& lane, int fd, const Address* to) {
    const auto now = Clock::now();
    while (!lane.held.empty() && lane.held.front().due <= now) {
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iovs{};
      std::size_t n = 0;
      for (; n < kBatch && n < lane.held.size() && lane.held[n].due <= now; ++n) {
        iovs[n] = {lane.held[n].bytes.data(), lane.held[n].bytes.size()};
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        msgs[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to->storage);
        msgs[n].msg_hdr.msg_namelen = to->len;
      }
      // sendmmsg may stop early and return a smaller count; the rest stays queued for the next
      // pass. It reports an error just when the first datagram fails, so dropping that one lets
      // the loop advance.
      int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      // A full socket buffer loses the datagram, as a full link would.
      if (sent <= 0) sent = 1, ++lane.send_failed;
      for (int i = 0; i < sent; ++i) {
        ++lane.forwarded;
        lane.bytes_forwarded += lane.held.front().bytes.size();
        spare_.push_back(std::move(lane.held.front().bytes));
        lane.held.pop_front();
      }
    }
  }

  // Hands out a sent datagram's buffer again, so that steady traffic reuses capacity instead of
  // allocating per datagram. The old contents remain until assign replaces them.
  std::vector<std::uint8_t> take_spare() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }

  Options options_;
  int front_;
  int back_;
  Address sender_;
  bool have_sender_ = false;
  Lane lanes_[2];  // 0: towards the target, 1: towards the sender
  std::array<std::vector<std::uint8_t>, kBatch> buffers_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "hq_path_relay: %s\n"
               "usage: hq_path_relay --listen ADDR --target ADDR [--delay-ms D] [--loss PCT] [--queue N] "
               "[--seed S] [--max-secs S]\n",
               why);
  std::exit(2);
}

// Every flag takes a value, so arguments are read in pairs, and a repeated flag overrides the
// earlier one.
Options parse(int argc, char** argv) {
  Options o;
  bool have_listen = false, have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--listen") {
      if (!parse_address(value, o.listen)) usage("bad --listen address");
      have_listen = true;
    } else if (flag == "--target") {
      if (!parse_address(value, o.target)) usage("bad --target address");
      have_target = true;
    } else if (flag == "--delay-ms") {
      // Fractions of a millisecond survive: "12.5" becomes 12500 microseconds.
      o.delay = std::chrono::microseconds(static_cast<std::int64_t>(std::atof(value.c_str()) * 1000));
    } else if (flag == "--loss") {
      o.loss = std::atof(value.c_str()) / 100.0;
    } else if (flag == "--queue") {
      o.queue = static_cast<std::size_t>(std::atoll(value.c_str()));
    } else if (flag == "--seed") {
      o.seed = static_cast<std::uint64_t>(std::atoll(value.c_str()));
    } else if (flag == "--max-secs") {
      o.max_secs = std::atof(value.c_str());
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (!have_listen || !have_target) usage("--listen and --target are required");
  // A queue of 0 would make the size test in receive() drop every datagram.
  if (o.delay.count() < 0 || o.loss < 0 || o.loss > 1 || o.queue == 0 || o.max_secs <= 0)
    usage("out-of-range value");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Address back_bind;
  // The family must match the target's, because the back socket sends to it; the kernel picks the
  // port.
  back_bind.storage.ss_family = options.target.storage.ss_family;
  back_bind.len = options.target.len;
  const int front = open_socket(options.listen);
  const int back = open_socket(back_bind);
  if (front < 0 || back < 0) {
    std::fprintf(stderr, "hq_path_relay: cannot bind: %s\n", std::strerror(errno));
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  Relay relay(options, front, back);
  relay.run();
  relay.print(stdout);
  std::fflush(stdout);
  ::close(front);
  ::close(back);
  return 0;
}

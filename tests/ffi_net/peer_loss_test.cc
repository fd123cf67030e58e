// Losing the peer: nothing answers an outgoing attempt, the peer's process
// dies without closing, or the path stops carrying packets. Each ends after
// the 30-second idle time, so these run under the "slow" label, as does a
// quiet peer that must not be lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/c_pair.h"

namespace hq::testing {
namespace {

constexpr auto kIdleLimit = 45s;

void expect_timed_out(const Runtime& runtime, std::uint64_t connection, const Clock::time_point since) {
  const auto closed = runtime.wait_for(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, kIdleLimit);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->record.connection, connection);
  EXPECT_EQ(closed->record.code, 1u);
  EXPECT_EQ(closed->text(), "timed out");
  EXPECT_GE(Clock::now() - since, 25s);
}

TEST(PeerLoss, AnAttemptNobodyAnswersEndsWithTheConnectionError) {
  Runtime b;
  std::uint16_t silent_port = 0;
  {
    // A port that was bound a moment ago and is free now.
    Runtime gone;
    silent_port = open_endpoint(gone, {.seed = seed_of_fill(9)}).port;
  }
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  const std::uint64_t connection = connect(b, client.handle, "127.0.0.1:" + std::to_string(silent_port));
  const auto closed = b.wait_for(HALVORA_QUIC_EVENT_CONNECTION_CLOSED, kIdleLimit);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->record.connection, connection);
  EXPECT_EQ(closed->record.code, 1u);
  EXPECT_EQ(closed->text().rfind("QUIC connection error: ", 0), 0u) << closed->text();
  EXPECT_EQ(closed->peer_id(), PeerIdBytes{});
  EXPECT_EQ(b.last_error(), closed->text());
}

TEST(PeerLoss, APeerProcessThatDiesWithoutClosingTimesOut) {
  // Fork before any runtime thread exists in this process.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) _exit(2);
    halvora_quic_runtime* runtime = nullptr;
    if (halvora_quic_runtime_open(&runtime) != 0) _exit(3);
    const SeedBytes seed = seed_of_fill(0xd1);
    std::uint64_t endpoint = 0;
    if (halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), false, 1, nullptr, 0, &endpoint,
                                   nullptr, nullptr) != 0)
      _exit(4);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::uint64_t connection = 0;
    if (halvora_quic_connection_open(runtime, endpoint, address.c_str(), nullptr, nullptr, &connection) != 0)
      _exit(5);
    halvora_quic_event event{};
    std::uint8_t payload[64];
    while (halvora_quic_next_event(runtime, 10000, &event, payload, sizeof payload, nullptr) == 1) {
      if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) {
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        // Gone without a word: no close, no runtime close.
        _exit(0);
      }
    }
    _exit(6);
  }
  Runtime a;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  ASSERT_EQ(write(port_pipe[1], &server.port, sizeof server.port), static_cast<ssize_t>(sizeof server.port));
  const Event accepted = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
  EXPECT_EQ(accepted.peer_id(), peer_id_of(seed_of_fill(0xd1)));
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expect_timed_out(a, accepted.record.connection, Clock::now());
}

// Forwards UDP between one client and a target until told to drop
// everything.
class Relay {
 public:
  explicit Relay(std::uint16_t target_port) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  std::uint16_t port() const { return port_; }
  void drop_everything() { dropping_ = true; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd ready{socket_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0 || dropping_) continue;
      const bool from_target = from.sin_port == target_.sin_port;
      if (!from_target && !have_client) {
        client = from;
        have_client = true;
      }
      const sockaddr_in& to = from_target ? client : target_;
      if (from_target && !have_client) continue;
      ::sendto(socket_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
  }

  int socket_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropping_{false};
  std::thread thread_;
};

TEST(PeerLoss, APathThatStopsCarryingPacketsTimesOutOnBothSides) {
  Runtime a;
  Runtime b;
  const auto server = open_endpoint(a, {.seed = seed_of_fill(1), .accept = true});
  const auto client = open_endpoint(b, {.seed = seed_of_fill(2)});
  Relay relay(server.port);
  const std::uint64_t at_b = connect(b, client.handle, "127.0.0.1:" + std::to_string(relay.port()));
  b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
  const std::uint64_t at_a = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED).record.connection;
  relay.drop_everything();
  const auto since = Clock::now();
  expect_timed_out(a, at_a, since);
  expect_timed_out(b, at_b, since);
}

TEST(PeerLoss, AQuietConnectionOutlivesTheIdleTimeOnKeepAlives) {
  ConnectedPair pair;
  pair.open_and_establish();
  pair.a.expect_quiet(36s);
  pair.b.expect_quiet(0ms);
  std::uint64_t stream = 0;
  ASSERT_EQ(halvora_quic_stream_open(pair.b, pair.at_b, 1, &stream), HALVORA_QUIC_OK);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(halvora_quic_stream_send(pair.b, stream, hello, sizeof hello, 1), HALVORA_QUIC_OK);
  EXPECT_TRUE(pair.a.wait_for(HALVORA_QUIC_EVENT_STREAM_OPENED));
  const auto data = pair.a.wait_for(HALVORA_QUIC_EVENT_STREAM_DATA);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text(), "hi");
}

}  // namespace
}  // namespace hq::testing

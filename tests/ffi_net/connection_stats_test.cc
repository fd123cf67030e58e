// Connection statistics through the C interface, over real connections
// through a relay on loopback that adds a fixed delay each way and, when
// told, drops chosen datagrams of the client's.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/c_host.h"
#include "support/c_stream_transfer.h"
#include "support/udp_relay.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;
using Stats = struct halvora_quic_connection_stats;

constexpr auto kDelayEachWay = 10ms;
constexpr std::uint64_t kTransferBytes = 4'000'000;  // about 3000 packets

Stats stats_of(halvora_quic_runtime* runtime, std::uint64_t connection) {
  Stats s{};
  s.size = sizeof s;
  EXPECT_EQ(halvora_quic_connection_stats(runtime, connection, &s), HALVORA_QUIC_OK);
  return s;
}

class ConnectionStats : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<CHost>();
    client_ = std::make_unique<CHost>();
    listener_ = server_->open_endpoint(seed_of_fill(1), true, &port_);
    dialer_ = client_->open_endpoint(seed_of_fill(2), false, &client_port_);
    ASSERT_NE(listener_, 0u);
    ASSERT_NE(dialer_, 0u);
    server_->set_hook([this](const halvora_quic_event& e, std::span<const std::uint8_t> p) {
      if (e.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) accepted_ = e.connection;
      receiver_.on_event(e, p);
    });
    relay_ = std::make_unique<UdpRelay>(
        SocketAddress::parse("127.0.0.1:" + std::to_string(port_)),
        UdpRelay::Options{.delay = kDelayEachWay,
                          .observer = {},
                          .drop = [this](UdpRelay::Direction d, std::span<const std::uint8_t> bytes) {
                            return lose(d, bytes.size());
                          }});
  }

  void TearDown() override {
    halvora_quic_endpoint_close(client_->runtime(), dialer_);
    halvora_quic_endpoint_close(server_->runtime(), listener_);
    for (auto* host : {client_.get(), server_.get()}) {
      EXPECT_TRUE(host->wait_for(
          [host] { return host->checker().events_of_kind(HALVORA_QUIC_EVENT_ENDPOINT_CLOSED) >= 1; }, 10s));
      for (const auto& v : host->checker().violations()) ADD_FAILURE() << v;
    }
    client_.reset();
    server_.reset();
    relay_.reset();
  }

  std::string relay_address() const { return relay_->front_address().to_string(); }

  // Connects through the relay and waits for both ends; 0 on failure.
  std::uint64_t connect() {
    accepted_ = 0;
    receiver_.reset();
    const auto connected = client_->checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    const auto conn = client_->connect(dialer_, relay_address());
    if (conn == 0) return 0;
    const bool up = client_->wait_for(
        [&] {
          return client_->checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) > connected;
        },
        10s);
    if (!up || !server_->wait_for([&] { return accepted_ != 0; }, 10s)) return 0;
    return conn;
  }

  // Sends kTransferBytes on a send-only stream and waits for them all:
  // as fast as the path takes them, or paced at 8 MB/s, well below what
  // even a sanitizer build carries, so that no queue adds to the delay.
  // `during` runs now and then while the bytes are on their way.
  enum class Pace { kFlatOut, kGentle };
  void transfer(std::uint64_t conn, Pace pace, const std::function<void()>& during = {}) {
    const auto stream = client_->open_stream(conn, false);
    ASSERT_NE(stream, 0u);
    std::optional<StreamSender> flat_out;
    std::atomic<bool> stop{false};
    std::jthread gentle;
    if (pace == Pace::kFlatOut) {
      flat_out.emplace(client_->runtime(), stream, kTransferBytes);
    } else {
      gentle = std::jthread([&, runtime = client_->runtime()] {
        constexpr std::size_t kChunk = 16384;
        std::vector<std::uint8_t> chunk(kChunk);
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t sent = 0; sent < kTransferBytes && !stop;) {
          for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = pattern_byte(sent + i);
          const auto last = sent + kChunk >= kTransferBytes;
          const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(kChunk, kTransferBytes - sent));
          const auto r = halvora_quic_stream_send(runtime, stream, chunk.data(), n, last ? 1 : 0);
          if (r != HALVORA_QUIC_OK && r != HALVORA_QUIC_ERR_WOULD_BLOCK) return;
          if (r == HALVORA_QUIC_OK) sent += static_cast<std::uint64_t>(n);
          next += 2ms;
          std::this_thread::sleep_until(next);
        }
      });
    }
    const bool done = server_->wait_for(
        [&] {
          if (during) during();
          return receiver_.finished() || receiver_.ended();
        },
        30s);
    stop = true;
    ASSERT_TRUE(done && receiver_.finished()) << receiver_.received() << " bytes arrived";
    EXPECT_EQ(receiver_.received(), kTransferBytes);
  }

  std::unique_ptr<CHost> server_, client_;
  enum class Loss { kNone, kEveryFortiethFullSizedOfTheClient, kAll };
  // On the relay thread.
  bool lose(UdpRelay::Direction d, std::size_t size) {
    switch (loss_.load()) {
      case Loss::kNone:
        return false;
      case Loss::kAll:
        return true;
      case Loss::kEveryFortiethFullSizedOfTheClient:
        if (d != UdpRelay::Direction::ToTarget || size < 1000 || ++full_sized_ % 40 != 0) return false;
        ++lost_;
        return true;
    }
    return false;
  }
  std::atomic<Loss> loss_{Loss::kNone};
  std::uint64_t full_sized_ = 0;  // relay thread only
  std::atomic<std::uint64_t> lost_{0};
  std::unique_ptr<UdpRelay> relay_;
  StreamReceiver receiver_;
  std::atomic<std::uint64_t> accepted_{0};
  std::uint64_t listener_ = 0, dialer_ = 0;
  std::uint16_t port_ = 0, client_port_ = 0;
};

TEST_F(ConnectionStats, RoundTripTracksTheRelayDelayAndNothingIsLostOnAClearPath) {
  const auto conn = connect();
  ASSERT_NE(conn, 0u);
  bool saw_streams = false;
  transfer(conn, Pace::kGentle, [&] {
    if (saw_streams) return;
    // The server counts what it received no later than the client counts it sent.
    const Stats server = stats_of(server_->runtime(), accepted_);
    const Stats client = stats_of(client_->runtime(), conn);
    EXPECT_LE(server.bytes_received, client.bytes_sent);
    saw_streams = client.local_streams == 1 && client.peer_streams == 0 && server.peer_streams == 1 &&
                  server.local_streams == 0;
  });
  EXPECT_TRUE(saw_streams) << "the stream was never counted open at both ends";

  const Stats client = stats_of(client_->runtime(), conn);
  const double added_us = 2.0 * std::chrono::microseconds(kDelayEachWay).count();
  std::printf("[ stats ] %llu packets sent, smoothed rtt %llu us, min %llu us, added %.0f us\n",
              static_cast<unsigned long long>(client.packets_sent),
              static_cast<unsigned long long>(client.smoothed_rtt_us),
              static_cast<unsigned long long>(client.min_rtt_us), added_us);
  EXPECT_GT(client.packets_sent, 2000u);
  EXPECT_NEAR(static_cast<double>(client.smoothed_rtt_us), added_us, 0.2 * added_us);
  EXPECT_GE(client.min_rtt_us, static_cast<std::uint64_t>(added_us * 0.95));
  EXPECT_LE(client.min_rtt_us, client.smoothed_rtt_us);
  EXPECT_GT(client.latest_rtt_us, 0u);
  EXPECT_GT(client.congestion_window, 0u);
  EXPECT_GE(client.path_max_udp_payload, 1200u);
  EXPECT_GT(client.max_datagram_size, 0u);
  EXPECT_LT(client.max_datagram_size, client.path_max_udp_payload);
  EXPECT_EQ(client.packets_lost, 0u);
  EXPECT_EQ(stats_of(server_->runtime(), accepted_).packets_lost, 0u);
  EXPECT_STREQ(client.remote_address, relay_address().c_str());
  EXPECT_STREQ(client.local_address, ("127.0.0.1:" + std::to_string(client_port_)).c_str());
  EXPECT_STREQ(stats_of(server_->runtime(), accepted_).local_address,
               ("127.0.0.1:" + std::to_string(port_)).c_str());
  EXPECT_GE(client.age_ms, 2 * std::chrono::milliseconds(kDelayEachWay).count());

  // Once the path is quiet, each end received every byte the other sent.
  Stats a{}, b{};
  const bool matched = client_->wait_for(
      [&] {
        a = stats_of(client_->runtime(), conn);
        b = stats_of(server_->runtime(), accepted_);
        const Stats again = stats_of(client_->runtime(), conn);
        return a.bytes_sent == b.bytes_received && a.bytes_received == b.bytes_sent &&
               a.packets_sent == b.packets_received && again.bytes_sent == a.bytes_sent &&
               again.bytes_received == a.bytes_received;
      },
      5s);
  EXPECT_TRUE(matched) << "client sent " << a.bytes_sent << " received " << a.bytes_received
                       << "; server received " << b.bytes_received << " sent " << b.bytes_sent;
  halvora_quic_connection_close(client_->runtime(), conn, 0, "done");
}

TEST_F(ConnectionStats, LostPacketsRiseWhenTheRelayDrops) {
  loss_ = Loss::kEveryFortiethFullSizedOfTheClient;
  const auto conn = connect();
  ASSERT_NE(conn, 0u);
  transfer(conn, Pace::kFlatOut);
  const Stats client = stats_of(client_->runtime(), conn);
  const std::uint64_t dropped = lost_.load();
  ASSERT_GT(dropped, 10u);
  // Path MTU probes are full-sized too, and carry no stream data.
  EXPECT_GE(client.packets_lost, dropped / 2);
  EXPECT_LE(client.packets_lost, 2 * dropped);
  // Every sent byte either arrived or was dropped on the way.
  const Stats server = stats_of(server_->runtime(), accepted_);
  EXPECT_LT(server.bytes_received, client.bytes_sent);
  std::printf("[ stats ] %llu datagrams dropped, %llu packets declared lost, %llu probe timeouts\n",
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(client.packets_lost),
              static_cast<unsigned long long>(client.pto_count));
  halvora_quic_connection_close(client_->runtime(), conn, 0, "done");
}

TEST_F(ConnectionStats, AHandshakeUnderWayShowsWhatIsKnown) {
  loss_ = Loss::kAll;
  const auto conn = client_->connect(dialer_, relay_address());
  ASSERT_NE(conn, 0u);
  Stats s{};
  ASSERT_TRUE(client_->wait_for(
      [&] {
        s = stats_of(client_->runtime(), conn);
        // The unanswered Initial goes again on each probe timeout.
        return s.pto_count > 0 && s.remote_address[0] != '\0';
      },
      10s))
      << s.packets_sent << " packets sent, " << s.pto_count << " probe timeouts";
  EXPECT_GE(s.packets_sent, 2u);
  EXPECT_EQ(s.smoothed_rtt_us, 0u);
  EXPECT_EQ(s.min_rtt_us, 0u);
  EXPECT_EQ(s.latest_rtt_us, 0u);
  EXPECT_EQ(s.packets_received, 0u);
  EXPECT_EQ(s.max_datagram_size, 0u);
  EXPECT_GE(s.bytes_sent, 1200u);  // a client's Initial is padded
  EXPECT_STREQ(s.remote_address, relay_address().c_str());
  halvora_quic_connection_close(client_->runtime(), conn, 0, "done");
}

// The host's record sits at the very end of its mapping, a page without
// access right behind it: a single byte written past what the host said it
// has ends the test.
class GuardedRecord {
 public:
  explicit GuardedRecord(std::size_t size) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = static_cast<std::uint8_t*>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    record_ = base_ + page_ - size;
    std::memset(record_, 0xab, size);
    const auto host_size = static_cast<std::uint32_t>(size);
    std::memcpy(record_, &host_size, sizeof host_size);
  }
  ~GuardedRecord() { munmap(base_, 2 * page_); }
  Stats* record() const { return reinterpret_cast<Stats*>(record_); }
  std::uint8_t byte(std::size_t i) const { return record_[i]; }

 private:
  std::size_t page_;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* record_ = nullptr;
};

TEST_F(ConnectionStats, FillsNoMoreThanEitherSideKnows) {
  const auto conn = connect();
  ASSERT_NE(conn, 0u);
  constexpr std::size_t kOurs = HALVORA_QUIC_CONNECTION_STATS_SIZE_V1;
  static_assert(sizeof(Stats) == kOurs);
  auto* runtime = client_->runtime();

  {  // A host with the same record: filled to its last byte.
    GuardedRecord exact(kOurs);
    ASSERT_EQ(halvora_quic_connection_stats(runtime, conn, exact.record()), HALVORA_QUIC_OK);
    EXPECT_EQ(exact.record()->size, kOurs);
    EXPECT_EQ(exact.record()->reserved, 0u);
    EXPECT_GT(exact.record()->packets_sent, 0u);
    EXPECT_EQ(exact.byte(kOurs - 1), 0u);  // the remote address's NUL padding
  }
  {  // A newer host's larger record: the part this library knows, no more.
    constexpr std::size_t kNewer = kOurs + 40;
    GuardedRecord newer(kNewer);
    ASSERT_EQ(halvora_quic_connection_stats(runtime, conn, newer.record()), HALVORA_QUIC_OK);
    EXPECT_EQ(newer.record()->size, kOurs);
    for (std::size_t i = kOurs; i < kNewer; ++i) ASSERT_EQ(newer.byte(i), 0xab) << "byte " << i;
  }
  // Records shorter than the first version, and bad arguments, are refused
  // without a byte written.
  for (std::size_t shorter : {std::size_t{8}, std::size_t{16}, kOurs / 2, kOurs - 8}) {
    GuardedRecord old(shorter);
    EXPECT_EQ(halvora_quic_connection_stats(runtime, conn, old.record()), HALVORA_QUIC_ERR_INVALID)
        << shorter;
    EXPECT_EQ(old.record()->size, shorter);
    for (std::size_t i = 4; i < shorter; ++i) ASSERT_EQ(old.byte(i), 0xab) << "byte " << i;
  }
  GuardedRecord unused(kOurs);
  EXPECT_EQ(halvora_quic_connection_stats(runtime, 0, unused.record()), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_connection_stats(runtime, conn + 1000, unused.record()), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_connection_stats(runtime, conn, nullptr), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(halvora_quic_connection_stats(nullptr, conn, unused.record()), HALVORA_QUIC_ERR_INVALID);
  EXPECT_EQ(unused.byte(kOurs - 1), 0xab);

  // A closed connection's handle names nothing any more.
  halvora_quic_connection_close(runtime, conn, 0, "done");
  EXPECT_EQ(halvora_quic_connection_stats(runtime, conn, unused.record()), HALVORA_QUIC_ERR_INVALID);
}

}  // namespace
}  // namespace hq::testing

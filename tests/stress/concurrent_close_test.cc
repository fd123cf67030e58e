// Many host threads calling every exported function with live, stale,
// made-up and zero handles, odd lengths and NULLs, while another thread
// closes the runtime under them. No call may fault, hang or report an
// internal fault, and close must return.
//
// A call admitted by the test itself keeps close from returning until every
// host thread has seen the runtime refuse it, so no call starts after close
// returned (the host's side of the contract).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffi/call_gate.h"
#include "support/c_host.h"

namespace hq::testing {
namespace {

using namespace std::chrono_literals;

bool allowed_result(std::int32_t r) {
  return r == 0 || r == 1 || r == 2 || r == -1 || r == -2 || r == -3 || (r <= -1001 && r >= -1004);
}

struct Caller {
  halvora_quic_runtime* runtime;
  std::vector<std::uint64_t> known;  // handles that were live when the round began
  std::uint16_t server_port;
  std::mt19937_64 rng;
  std::atomic<std::uint64_t>* calls;
  std::atomic<int>* unexpected;

  std::uint64_t handle() {
    switch (rng() % 5) {
      case 0:
        return 0;
      case 1:
        return UINT64_MAX;
      case 2:
        return rng() % 64;
      default:
        return known[rng() % known.size()];
    }
  }
  std::int32_t length() {
    static constexpr std::int32_t kLengths[] = {-1, 0, 1, 100, 1200, 65536, INT32_MAX};
    return kLengths[rng() % std::size(kLengths)];
  }
  std::mutex* report_mutex;
  std::string* report;
  void check(std::int32_t r, const char* function) {
    if (allowed_result(r)) return;
    ++*unexpected;
    std::lock_guard lock(*report_mutex);
    if (report->size() < 400) *report += std::string(function) + " -> " + std::to_string(r) + "; ";
  }

  // One call of a randomly chosen function; false once the runtime refuses.
  bool step() {
    ++*calls;
    std::vector<std::uint8_t> buf(70000, 0x42);
    std::uint8_t* data = rng() % 4 == 0 ? nullptr : buf.data();
    auto seed = seed_of_fill(static_cast<std::uint8_t>(rng()));
    std::uint64_t out = 0;
    switch (rng() % 12) {
      case 0: {
        std::uint16_t port = 0;
        check(halvora_quic_endpoint_open(runtime, "127.0.0.1:0", rng() % 4 ? seed.data() : nullptr, rng() % 2,
                                         static_cast<std::uint32_t>(rng() % 3), data,
                                         static_cast<std::int32_t>(rng() % 3), &out, &port, nullptr),
              "endpoint_open");
        break;
      }
      case 1:
        halvora_quic_endpoint_close(runtime, handle());
        break;
      case 2:
        check(halvora_quic_endpoint_set_peer_allowed(runtime, handle(), data,
                                                     static_cast<std::int32_t>(rng() % 2)),
              "endpoint_set_peer_allowed");
        break;
      case 3: {
        const std::string remote = rng() % 3 ? "127.0.0.1:" + std::to_string(server_port) : "not an address";
        check(halvora_quic_connection_open(runtime, handle(), remote.c_str(), nullptr,
                                           rng() % 2 ? data : nullptr, rng() % 8 ? &out : nullptr),
              "connection_open");
        break;
      }
      case 4:
        halvora_quic_connection_close(runtime, handle(), rng(), rng() % 2 ? "bye" : nullptr);
        break;
      case 5: {
        std::int32_t size = 0;
        check(halvora_quic_connection_max_datagram_size(runtime, handle(), rng() % 8 ? &size : nullptr),
              "connection_max_datagram_size");
        break;
      }
      case 6:
        check(halvora_quic_connection_send_datagram(runtime, handle(), data, std::min(length(), 70000)),
              "connection_send_datagram");
        break;
      case 7: {
        check(halvora_quic_stream_open(runtime, handle(), static_cast<std::int32_t>(rng() % 2),
                                       rng() % 8 ? &out : nullptr),
              "stream_open");
      } break;
      case 8: {
        check(halvora_quic_stream_send(runtime, handle(), data, std::min(length(), 70000),
                                       static_cast<std::int32_t>(rng() % 2)),
              "stream_send");
      } break;
      case 9:
        halvora_quic_stream_close(runtime, handle(), rng() % 3);
        break;
      case 10: {
        halvora_quic_event event{};
        std::uint32_t len = 0;
        // Waits without limit are covered elsewhere; here they would only
        // slow the callers down before the close.
        const std::int32_t timeouts[] = {0, 1, 10};
        check(halvora_quic_next_event(runtime, timeouts[rng() % 3], rng() % 8 ? &event : nullptr, data,
                                      data ? static_cast<std::int32_t>(rng() % 70000) : 0, &len),
              "next_event");
        break;
      }
      default: {
        char text[64];
        // A length of text copied, or a refusal.
        const auto r = halvora_quic_last_error(runtime, rng() % 4 ? text : nullptr,
                                               static_cast<std::int32_t>(rng() % 65));
        check(r > 0 ? 0 : r, "last_error");
      }
    }
    // A valid call that only a closing runtime refuses.
    char text[8];
    return halvora_quic_last_error(runtime, text, sizeof text) != -1;
  }
};

TEST(Stress, HostThreadsCallEveryFunctionWhileTheRuntimeCloses) {
  constexpr int kRounds = 8;
  constexpr int kThreads = 8;
  constexpr std::uint64_t kCallsBeforeClose = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto host = std::make_unique<CHost>();
    std::uint16_t port = 0;
    const auto listener = host->open_endpoint(seed_of_fill(1), true, &port);
    const auto dialer = host->open_endpoint(seed_of_fill(2), false);
    const auto conn = host->connect(dialer, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(host->wait_for(
        [&] { return host->checker().events_of_kind(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) == 1; }, 20s));
    // The host's own poller takes events alongside the callers.
    halvora_quic_runtime* runtime = host->runtime();

    auto held = ffi::enter_runtime(runtime);
    ASSERT_TRUE(held);
    std::atomic<std::uint64_t> calls{0};
    std::atomic<int> unexpected{0};
    std::mutex report_mutex;
    std::string report;
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        Caller c{runtime,       {listener, dialer, conn, conn + 1, conn + 2},
                 port,          std::mt19937_64(static_cast<std::uint64_t>(round * 100 + t)),
                 &calls,        &unexpected,
                 &report_mutex, &report};
        while (c.step()) {
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (calls.load() < kCallsBeforeClose * kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    auto closed = std::async(std::launch::async, [&] { host->close_runtime(); });
    for (auto& t : callers) t.join();
    held.reset();
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "runtime_close did not return";
    // The callers take events and open objects behind the host's back, so
    // only the results are checked here, not the event accounting.
    EXPECT_EQ(unexpected.load(), 0) << "round " << round << ": " << report;
  }
}

}  // namespace
}  // namespace hq::testing

// Helpers for tests that drive real connections through the public C
// interface only: runtimes, seeds and peer ids, endpoints on loopback, and
// event waits with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvora_quic.h"
#include "support/event_checker.h"

namespace hq::net_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Seed = std::array<std::uint8_t, 32>;
using PeerIdBytes = std::array<std::uint8_t, 32>;
using SpkiBytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxCode = HALVORA_QUIC_MAX_CODE;

inline Seed seed_of(std::uint8_t fill) {
  Seed seed;
  seed.fill(fill);
  return seed;
}

inline PeerIdBytes peer_id_of(const Seed& seed) {
  PeerIdBytes id{};
  EXPECT_EQ(halvora_quic_peer_id_from_seed(seed.data(), id.data(), nullptr), HALVORA_QUIC_OK);
  return id;
}

inline SpkiBytes spki_of(const Seed& seed) {
  PeerIdBytes id{};
  SpkiBytes spki(44);
  EXPECT_EQ(halvora_quic_peer_id_from_seed(seed.data(), id.data(), spki.data()), HALVORA_QUIC_OK);
  return spki;
}

struct Event {
  halvora_quic_event record{};
  std::vector<std::uint8_t> payload;

  std::uint32_t kind() const { return record.kind; }
  std::string text() const { return std::string(payload.begin(), payload.end()); }
  PeerIdBytes peer_id() const {
    PeerIdBytes id;
    std::copy(std::begin(record.peer_id), std::end(record.peer_id), id.begin());
    return id;
  }
};

inline const char* kind_name(std::uint32_t kind) { return hq::testing::event_kind_name(kind); }

// One runtime, closed at the end of the test unless closed before.
class Runtime {
 public:
  Runtime() { EXPECT_EQ(halvora_quic_runtime_open(&runtime_), HALVORA_QUIC_OK); }
  ~Runtime() { close(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  halvora_quic_runtime* get() const { return runtime_; }
  operator halvora_quic_runtime*() const { return runtime_; }
  void close() {
    halvora_quic_runtime_close(runtime_);
    runtime_ = nullptr;
  }

  std::string last_error() const {
    std::vector<char> buffer(4096);
    const int n = halvora_quic_last_error(runtime_, buffer.data(), static_cast<std::int32_t>(buffer.size()));
    EXPECT_GE(n, 0);
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
  }

  // The next event within the limit, or nothing.
  std::optional<Event> next(std::chrono::milliseconds limit) const {
    Event event;
    event.payload.resize(1 << 17);
    std::uint32_t length = 0;
    const int result = halvora_quic_next_event(runtime_, static_cast<std::int32_t>(limit.count()),
                                               &event.record, event.payload.data(),
                                               static_cast<std::int32_t>(event.payload.size()), &length);
    EXPECT_GE(result, 0);
    if (result != HALVORA_QUIC_EVENT_READY) return std::nullopt;
    EXPECT_EQ(event.record.data_len, length);
    event.payload.resize(length);
    return event;
  }

  // The next event, which must be of `kind`.
  Event expect(std::uint32_t kind, std::chrono::milliseconds limit = 10s) const {
    auto event = next(limit);
    if (!event) {
      ADD_FAILURE() << "no event within " << limit.count() << " ms, expected " << kind_name(kind);
      return Event{};
    }
    EXPECT_EQ(event->kind(), kind) << "got " << kind_name(event->kind()) << " (" << event->text()
                                   << "), expected " << kind_name(kind);
    return *event;
  }

  // Skips events of other kinds until one of `kind` arrives.
  std::optional<Event> wait_for(std::uint32_t kind, std::chrono::milliseconds limit = 10s) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto event = next(left);
      if (!event) return std::nullopt;
      if (event->kind() == kind) return event;
    }
  }

  // No event arrives within the limit.
  void expect_quiet(std::chrono::milliseconds limit) const {
    if (auto event = next(limit))
      ADD_FAILURE() << "unexpected " << kind_name(event->kind()) << " (" << event->text() << ")";
  }

 private:
  halvora_quic_runtime* runtime_ = nullptr;
};

struct EndpointOptions {
  Seed seed = seed_of(1);
  bool accept = false;
  std::uint32_t trust_mode = 1;
  std::vector<PeerIdBytes> allowed{};
  const char* bind = "127.0.0.1:0";
  const char* alpn = nullptr;
};

struct OpenedEndpoint {
  std::uint64_t handle = 0;
  std::uint16_t port = 0;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

inline OpenedEndpoint open_endpoint(const Runtime& runtime, const EndpointOptions& options) {
  std::vector<std::uint8_t> allowed;
  for (const auto& id : options.allowed) allowed.insert(allowed.end(), id.begin(), id.end());
  OpenedEndpoint opened;
  const int result = halvora_quic_endpoint_open(
      runtime, options.bind, options.seed.data(), options.accept, options.trust_mode,
      allowed.empty() ? nullptr : allowed.data(), static_cast<std::int32_t>(options.allowed.size()),
      &opened.handle, &opened.port, options.alpn);
  EXPECT_EQ(result, HALVORA_QUIC_OK) << runtime.last_error();
  return opened;
}

inline std::uint64_t connect(const Runtime& runtime, std::uint64_t endpoint, const std::string& address,
                             const PeerIdBytes* expected = nullptr) {
  std::uint64_t connection = 0;
  EXPECT_EQ(halvora_quic_connection_open(runtime, endpoint, address.c_str(), nullptr,
                                         expected ? expected->data() : nullptr, &connection),
            HALVORA_QUIC_OK);
  return connection;
}

// Two runtimes: A accepts under AllowAnyRpk (unless told otherwise), B
// connects from a client-only endpoint.
struct ConnectedPair {
  Runtime a;
  Runtime b;
  Seed seed_a = seed_of(0xa1);
  Seed seed_b = seed_of(0xb2);
  OpenedEndpoint server;
  OpenedEndpoint client;
  std::uint64_t at_a = 0;  // the accepted connection
  std::uint64_t at_b = 0;  // the outgoing connection

  void open_endpoints() {
    server = open_endpoint(a, {.seed = seed_a, .accept = true});
    client = open_endpoint(b, {.seed = seed_b});
  }

  void establish() {
    at_b = connect(b, client.handle, server.address());
    const Event accepted = a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
    at_a = accepted.record.connection;
    const Event connected = b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    EXPECT_EQ(connected.record.connection, at_b);
  }

  void open_and_establish() {
    open_endpoints();
    establish();
  }
};

}  // namespace hq::net_test

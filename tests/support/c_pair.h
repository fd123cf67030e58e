// Tests that drive real connections through the public C interface and
// take each event themselves: a runtime whose events the test awaits with
// deadlines, endpoint and connection calls that expect success, and a
// connected pair of runtimes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/c_host.h"

namespace hq::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SpkiBytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxCode = HALVORA_QUIC_MAX_CODE;

inline PeerIdBytes peer_id_of(const SeedBytes& seed) {
  PeerIdBytes id{};
  EXPECT_EQ(halvora_quic_peer_id_from_seed(seed.data(), id.data(), nullptr), HALVORA_QUIC_OK);
  return id;
}

inline SpkiBytes spki_of(const SeedBytes& seed) {
  PeerIdBytes id{};
  SpkiBytes spki(44);
  EXPECT_EQ(halvora_quic_peer_id_from_seed(seed.data(), id.data(), spki.data()), HALVORA_QUIC_OK);
  return spki;
}

inline const char* kind_name(std::uint32_t kind) { return event_kind_name(kind); }

// A runtime whose events the test takes, one call at a time.
class Runtime : public CRuntime {
 public:
  Runtime() { EXPECT_EQ(open_result(), HALVORA_QUIC_OK); }

  std::string last_error() const {
    std::int32_t result = 0;
    std::string text = CRuntime::last_error(&result);
    EXPECT_GE(result, 0);
    return text;
  }

  // The next event within the limit, or nothing.
  std::optional<Event> next(std::chrono::milliseconds limit) const {
    Event event;
    event.payload.resize(1 << 17);
    std::uint32_t length = 0;
    const int result = next_event(limit, event.record, event.payload, length);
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
};

inline OpenedEndpoint open_endpoint(const Runtime& runtime, const EndpointOptions& options) {
  const OpenedEndpoint opened = runtime.open_endpoint(options);
  EXPECT_EQ(opened.result, HALVORA_QUIC_OK) << runtime.last_error();
  return opened;
}

inline std::uint64_t connect(const Runtime& runtime, std::uint64_t endpoint, const std::string& address,
                             const PeerIdBytes* expected = nullptr) {
  std::int32_t result = 0;
  const auto connection = runtime.connect(endpoint, address, expected, &result);
  EXPECT_EQ(result, HALVORA_QUIC_OK);
  return connection;
}

// Two runtimes: A accepts under AllowAnyRpk (unless told otherwise), B
// connects from a client-only endpoint.
struct ConnectedPair {
  Runtime a;
  Runtime b;
  SeedBytes seed_a = seed_of_fill(0xa1);
  SeedBytes seed_b = seed_of_fill(0xb2);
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

}  // namespace hq::testing

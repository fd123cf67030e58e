// The host side of the library for tests, through the C interface only.
// CRuntime owns one runtime and makes the calls tests make on it (open an
// endpoint, connect, open a stream, take an event), returning each call's
// result. On top of it: CHost, a runtime whose events a thread takes, feeds
// to an EventChecker and to the test's hook, and lets tests wait for a
// condition with a deadline (polling can be paused to play a host that stops
// reading events); and, in c_pair.h, a runtime whose events the test takes
// itself, one at a time.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "halvora_quic.h"
#include "support/event_checker.h"
#include "support/identities.h"

namespace hq::testing {

using PeerIdBytes = std::array<std::uint8_t, 32>;

struct EndpointOptions {
  SeedBytes seed = seed_of_fill(1);
  bool accept = false;
  std::uint32_t trust_mode = 1;  // AllowAnyRpk
  std::vector<PeerIdBytes> allowed{};
  std::string bind = "127.0.0.1:0";
  const char* alpn = nullptr;
};

struct OpenedEndpoint {
  std::int32_t result = HALVORA_QUIC_ERR_INVALID;
  std::uint64_t handle = 0;
  std::uint16_t port = 0;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// One event with a copy of its payload.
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

// One runtime, closed when destroyed unless closed before.
class CRuntime {
 public:
  CRuntime() : open_result_(halvora_quic_runtime_open(&runtime_)) {}
  ~CRuntime() { close(); }
  CRuntime(const CRuntime&) = delete;
  CRuntime& operator=(const CRuntime&) = delete;

  std::int32_t open_result() const { return open_result_; }
  halvora_quic_runtime* get() const { return runtime_; }
  operator halvora_quic_runtime*() const { return runtime_; }
  void close() {
    halvora_quic_runtime_close(runtime_);
    forget();
  }
  // Drops the handle of a runtime closed by hand, which other threads may
  // still pass in (and be refused) until then.
  void forget() { runtime_ = nullptr; }

  // The calling thread's last error text, or empty; the call's result in
  // `result`.
  std::string last_error(std::int32_t* result = nullptr) const;

  OpenedEndpoint open_endpoint(const EndpointOptions& options) const;
  // The connection's handle, or 0 with the result in `result`.
  std::uint64_t connect(std::uint64_t endpoint, const std::string& remote,
                        const PeerIdBytes* expected = nullptr, std::int32_t* result = nullptr) const;
  // The stream's handle, or 0 with the result in `result`.
  std::uint64_t open_stream(std::uint64_t connection, bool bidirectional,
                            std::int32_t* result = nullptr) const;

  // One halvora_quic_next_event into `record` and `buffer`; returns its
  // result, with the payload's length (or the length needed) in `length`.
  std::int32_t next_event(std::chrono::milliseconds limit, halvora_quic_event& record,
                          std::span<std::uint8_t> buffer, std::uint32_t& length) const {
    return halvora_quic_next_event(runtime_, static_cast<std::int32_t>(limit.count()), &record, buffer.data(),
                                   static_cast<std::int32_t>(buffer.size()), &length);
  }

 private:
  halvora_quic_runtime* runtime_ = nullptr;
  std::int32_t open_result_;
};

class CHost {
 public:
  using Hook = std::function<void(const halvora_quic_event&, std::span<const std::uint8_t>)>;

  CHost();   // opens the runtime and starts polling; throws on failure
  ~CHost();  // closes the runtime unless close_runtime() already did
  CHost(const CHost&) = delete;
  CHost& operator=(const CHost&) = delete;

  halvora_quic_runtime* runtime() const { return runtime_.get(); }
  EventChecker& checker() { return checker_; }

  // Runs on the polling thread for every event, after the checker saw it.
  void set_hook(Hook hook);

  // Opens an endpoint under AllowAnyRpk on `bind` and registers it; returns
  // 0 on failure. `port_out` receives the bound port.
  std::uint64_t open_endpoint(const SeedBytes& seed, bool accept, std::uint16_t* port_out = nullptr,
                              const std::string& bind = "127.0.0.1:0");
  // Starts a connection and registers it; 0 on failure.
  std::uint64_t connect(std::uint64_t endpoint, const std::string& remote);
  // Opens a stream and registers it; 0 on failure.
  std::uint64_t open_stream(std::uint64_t connection, bool bidirectional);

  // Waits until `done` holds (checked after each event, under no lock of
  // the library) or `limit` passes; returns whether it held.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Stops taking events until resume(); returns once the poller is idle.
  void pause();
  void resume();

  // Closes the runtime (events still queued are dropped with it).
  void close_runtime();

 private:
  void poll();

  CRuntime runtime_;
  EventChecker checker_;
  std::mutex register_mutex_;  // registration of a returned handle vs. its first event
  std::mutex mutex_;
  std::condition_variable changed_;
  Hook hook_;
  bool stop_ = false;
  bool paused_ = false;
  bool poller_idle_ = false;
  std::uint64_t generation_ = 0;
  std::thread poller_;
};

// Resident set size of this process now and at its peak, in KiB.
std::uint64_t current_rss_kib();
std::uint64_t peak_rss_kib();
// Starts a new peak from the current size (Linux clear_refs).
void reset_peak_rss();

}  // namespace hq::testing

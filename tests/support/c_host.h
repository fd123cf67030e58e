// A host of the library for stress and impairment tests: one runtime driven
// through the C interface only, with a thread that takes every event, feeds
// it to an EventChecker and to the test's hook, and lets tests wait for a
// condition with a deadline. Polling can be paused to play a host that
// stops reading events.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "halvora_quic.h"
#include "support/event_checker.h"

namespace hq::testing {

using SeedBytes = std::array<std::uint8_t, 32>;
SeedBytes seed_of_fill(std::uint8_t fill);

class CHost {
 public:
  using Hook = std::function<void(const halvora_quic_event&, std::span<const std::uint8_t>)>;

  CHost();   // opens the runtime and starts polling; throws on failure
  ~CHost();  // closes the runtime unless close_runtime() already did
  CHost(const CHost&) = delete;
  CHost& operator=(const CHost&) = delete;

  halvora_quic_runtime* runtime() const { return runtime_; }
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

  halvora_quic_runtime* runtime_ = nullptr;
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

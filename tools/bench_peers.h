// The two sides of every loopback benchmark, each with its own runtime.
// BenchServer answers on a thread of its own, the way quinn-peer's in-process
// server does; BenchClient is driven by the benchmark on the calling thread,
// like a host program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peer_id_text.h"
#include "runtime.h"
#include "seed_file.h"

namespace hq_tool {

using BenchClock = std::chrono::steady_clock;

enum class ServeMode {
  kCountBytes,      // per stream: count bytes; at its end answer the count (8 bytes) and finish
  kEcho,            // per stream: send back every piece as it arrives; finish after the peer
  kEchoAtEnd,       // per stream: gather; at its end send it all back and finish
  kCountDatagrams,  // count datagrams
  kIdle,            // accept and do nothing
};

class BenchServer {
 public:
  explicit BenchServer(ServeMode mode);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  const std::string& address() const { return address_; }
  const PeerId& peer_id() const { return peer_id_; }
  std::uint64_t datagrams_received() const { return datagrams_.load(); }
  std::uint64_t connections_accepted() const { return accepted_.load(); }

 private:
  void serve();
  void on_event(const EventView& event);

  ServeMode mode_;
  Seed seed_;
  PeerId peer_id_{};
  Runtime runtime_;
  EventPump events_{runtime_};
  std::uint64_t endpoint_ = 0;
  std::string address_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> gathered_;
  std::map<std::uint64_t, std::uint64_t> counted_;
  std::atomic<std::uint64_t> datagrams_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BenchClient {
 public:
  BenchClient();
  ~BenchClient();
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  halvora_quic_runtime* rt() const { return runtime_.get(); }
  std::string last_error() const { return runtime_.last_error(); }
  // Starts a connection pinned to the server's PeerId; returns its handle.
  std::uint64_t start_connection(const BenchServer& server);
  // start_connection and wait for CONNECTION_CONNECTED; CliError otherwise.
  std::uint64_t connect(const BenchServer& server, BenchClock::time_point deadline);
  // The next event for which accept returns true; events before it are
  // dropped. CliError at the deadline.
  EventView wait_for(const std::function<bool(const EventView&)>& accept, BenchClock::time_point deadline,
                     const char* waiting_for);
  // Stream bytes until at least `need` bytes or the peer's end arrived.
  // Returns the bytes; sets *finished when the end arrived.
  std::vector<std::uint8_t> read_stream(std::uint64_t stream, std::size_t need,
                                        BenchClock::time_point deadline, bool* finished = nullptr);
  // Sends on stream, riding out back-pressure; CliError if the stream is gone.
  void send(std::uint64_t stream, const std::uint8_t* data, std::size_t length, bool fin);

 private:
  Seed seed_;
  Runtime runtime_;
  EventPump events_{runtime_};
  std::uint64_t endpoint_ = 0;
};

// CPU seconds (user + system) of the whole process so far.
double process_cpu_seconds();
// Resident memory of the process in bytes.
std::uint64_t resident_bytes();

}  // namespace hq_tool

// The two sides of every loopback benchmark, each with its own runtime.
// BenchServer answers on a thread of its own, the way quinn-peer's in-process
// server does; BenchClient is driven by the benchmark on the calling thread,
// like a host program. The two may also run in two processes: a serving
// BenchServer answers each connection as the client's identity asks, each
// benchmark's client having an identity of its own that anyone can derive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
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

// The well-known seed of the serving process, or of the client of the
// benchmarks answered in `mode`. Public by design: they only name who is
// who in a benchmark.
Seed bench_server_seed();
Seed bench_client_seed(ServeMode mode);
PeerId peer_id_of(const Seed& seed);

// The count of the serving process's datagrams the client reads, in an
// 8-byte answer to a 1-byte request on a stream of the datagram connection,
// and in a datagram it sends back after every kDatagramCountEvery.
inline constexpr std::uint64_t kDatagramCountEvery = 16;

class BenchServer {
 public:
  // In this process, on a port of its own, answering every connection in
  // `mode`.
  explicit BenchServer(ServeMode mode);
  // For clients in other processes, on `listen` with bench_server_seed(),
  // answering each connection in the mode its client's identity names
  // (unknown ones stay idle).
  explicit BenchServer(const std::string& listen);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  const std::string& address() const { return address_; }
  const PeerId& peer_id() const { return peer_id_; }
  BenchTarget target() const { return {address_, peer_id_}; }
  std::uint64_t datagrams_received() const { return datagrams_.load(); }
  std::uint64_t connections_accepted() const { return accepted_.load(); }

 private:
  void open(const char* listen);
  void serve();
  void on_event(const EventView& event);
  ServeMode mode_of(std::uint64_t connection) const;
  void count_datagram(std::uint64_t connection);

  ServeMode mode_;
  // Serving other processes: the mode of each client identity, and of each
  // connection accepted from one.
  std::map<PeerId, ServeMode> modes_by_peer_;
  std::map<std::uint64_t, ServeMode> modes_;
  std::map<std::uint64_t, std::uint64_t> datagrams_by_connection_;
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
  // With the identity that asks a serving process for `mode`.
  explicit BenchClient(ServeMode mode);
  ~BenchClient();
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;

  halvora_quic_runtime* rt() const { return runtime_.get(); }
  std::string last_error() const { return runtime_.last_error(); }
  // Starts a connection pinned to the server's PeerId; returns its handle.
  std::uint64_t start_connection(const BenchTarget& server);
  // start_connection and wait for CONNECTION_CONNECTED; CliError otherwise.
  std::uint64_t connect(const BenchTarget& server, BenchClock::time_point deadline);
  // The next event, if one comes within timeout_ms.
  std::optional<EventView> next_event(std::int32_t timeout_ms) { return events_.next(timeout_ms); }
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

// The far end of one measurement: a BenchServer started in this process, or
// the serving process the settings name.
class BenchFarEnd {
 public:
  BenchFarEnd(const BenchSettings& settings, ServeMode mode);
  const BenchTarget& target() const { return target_; }
  // Null when the far end is another process.
  BenchServer* local() const { return local_.get(); }

 private:
  std::unique_ptr<BenchServer> local_;
  BenchTarget target_;
};

// CPU seconds (user + system) of the whole process so far.
double process_cpu_seconds();
// Resident memory of the process in bytes.
std::uint64_t resident_bytes();

}  // namespace hq_tool

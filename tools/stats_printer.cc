#include "stats_printer.h"

#include <chrono>
#include <cstdio>

namespace hq_tool {

namespace {

std::string milliseconds(std::uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
  return text;
}

}  // namespace

std::string stats_line(const struct halvora_quic_connection_stats& s) {
  return "stats " + std::string(s.local_address) + " -> " + s.remote_address + ": rtt " +
         milliseconds(s.smoothed_rtt_us) + " ms (min " + milliseconds(s.min_rtt_us) + ", latest " +
         milliseconds(s.latest_rtt_us) + ", var " + milliseconds(s.rtt_variation_us) + "), cwnd " +
         std::to_string(s.congestion_window) + " B, in flight " + std::to_string(s.bytes_in_flight) +
         " B, sent " + std::to_string(s.bytes_sent) + " B in " + std::to_string(s.packets_sent) +
         " packets, received " + std::to_string(s.bytes_received) + " B in " +
         std::to_string(s.packets_received) + " packets, lost " + std::to_string(s.packets_lost) + ", pto " +
         std::to_string(s.pto_count) + ", path " + std::to_string(s.path_max_udp_payload) + " B, datagrams " +
         std::to_string(s.max_datagram_size) + " B, streams " + std::to_string(s.local_streams) + " ours " +
         std::to_string(s.peer_streams) + " theirs, age " + std::to_string(s.age_ms / 1000) + " s";
}

StatsPrinter::StatsPrinter(halvora_quic_runtime* runtime, std::uint64_t connection)
    : thread_([this, runtime, connection] { run(runtime, connection); }) {}

StatsPrinter::~StatsPrinter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  thread_.join();
}

void StatsPrinter::run(halvora_quic_runtime* runtime, std::uint64_t connection) {
  std::unique_lock lock(mutex_);
  while (!stop_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
    struct halvora_quic_connection_stats stats = {};
    stats.size = sizeof stats;
    // The connection is gone once the session ends; the session prints why.
    if (halvora_quic_connection_stats(runtime, connection, &stats) != HALVORA_QUIC_OK) continue;
    std::fprintf(stderr, "halvora-quic: %s\n", stats_line(stats).c_str());
  }
}

}  // namespace hq_tool

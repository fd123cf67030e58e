// --stats of listen and connect: one line of connection statistics on
// stderr a second, from a thread of its own, while a session runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "halvora_quic.h"

namespace hq_tool {

// The figures of one reading, on one line.
std::string stats_line(const struct halvora_quic_connection_stats& stats);

class StatsPrinter {
 public:
  StatsPrinter(halvora_quic_runtime* runtime, std::uint64_t connection);
  ~StatsPrinter();  // stops printing
  StatsPrinter(const StatsPrinter&) = delete;
  StatsPrinter& operator=(const StatsPrinter&) = delete;

 private:
  void run(halvora_quic_runtime* runtime, std::uint64_t connection);

  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hq_tool

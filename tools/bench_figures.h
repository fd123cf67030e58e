// The figures of halvora-quic bench and the measurements that produce them.
// Each one mirrors a quinn-peer benchmark (same payload sizes, counts and
// time limits) so the two can be compared like with like.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "peer_id_text.h"

namespace hq_tool {

// Where a benchmark's client connects.
struct BenchTarget {
  std::string address;
  PeerId peer_id{};
};

struct BenchSettings {
  double bulk_seconds = 15;  // bulk and parallel8 stop at 1 GiB or this
  double handshake_seconds = 5;
  double datagram_seconds = 5;
  // Called now and then with a line describing the measurement under way.
  std::function<void(const std::string&)> progress = [](const std::string&) {};
  // A serving process (bench --serve) to measure against instead of a
  // server in this process.
  std::optional<BenchTarget> remote;
};

struct BulkFigures {
  double mb_s = 0;
  double cpu_s_per_gib = 0;
  // The sender's connection statistics once every byte was counted.
  double final_rtt_us = 0;
  double lost_packets = 0;
};
struct RttFigures {
  double median_us = 0;
  double p99_us = 0;
};
struct StreamFigures {
  double per_s = 0;
  double cpu_s_per_1000 = 0;  // of the process: both ends unless the server is another one
};
struct DatagramFigures {
  double delivered_per_s = 0;
  double loss_pct = 0;
};

// One bidirectional stream, 64 KiB writes, 1 GiB or bulk_seconds; the
// server answers the byte count once the stream ends.
BulkFigures measure_bulk(const BenchSettings& settings);
// The same over 8 streams of one connection written in turn.
double measure_parallel8_mb_s(const BenchSettings& settings);
// 1000 ping-pongs of 64 bytes on one stream.
RttFigures measure_rtt(const BenchSettings& settings);
// Sequential connect, handshake, close for handshake_seconds.
double measure_handshakes_per_s(const BenchSettings& settings);
// 1000 sequential bidirectional streams: 100 bytes with the end, read the echo.
StreamFigures measure_streams(const BenchSettings& settings);
// 1000-byte datagrams sent for datagram_seconds while the server polls, the
// sender at most 256 datagrams ahead of the server's count.
DatagramFigures measure_datagrams(const BenchSettings& settings);
// Resident memory per established idle connection, over 1000 connections.
double measure_idle_connection_kb(const BenchSettings& settings);

}  // namespace hq_tool

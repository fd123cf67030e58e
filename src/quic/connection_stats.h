// How a connection is doing, for hosts that show or compare paths: the
// transport's round-trip and congestion figures, the engine's own packet
// counters and the path's addresses.
//
// ngtcp2's state may only be read on the connection's strand, and a host
// must never wait for a busy worker, so the strand publishes a snapshot at
// the end of its write passes (at most once a millisecond) and any thread
// copies it under a lock that is only ever held for that copy. The packet
// counters are atomics with one writer, the strand, and are always current.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "quic/clock.h"
#include "quic/udp_socket.h"

namespace hq::quic {

struct ConnectionStats {
  // Round trip, in microseconds; 0 until the first sample.
  std::uint64_t smoothed_rtt_us = 0;
  std::uint64_t min_rtt_us = 0;
  std::uint64_t latest_rtt_us = 0;
  std::uint64_t rtt_variation_us = 0;
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t path_max_udp_payload = 0;
  std::uint64_t max_datagram_size = 0;  // 0 while datagrams are unavailable
  // UDP payload bytes and UDP datagrams.
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t pto_count = 0;
  std::uint64_t local_streams = 0;  // open streams this end opened
  std::uint64_t peer_streams = 0;   // open streams the peer opened
  std::uint64_t age_ms = 0;
  UdpAddress local;
  UdpAddress remote;
};

// ngtcp2's count of successive probe timeouts.
inline std::size_t probe_timeouts_in_a_row(ngtcp2_conn* conn) {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn, &cstat);
  return cstat.pto_count;
}

class ConnectionStatsSnapshot {
 public:
  ConnectionStatsSnapshot() : created_(Clock::now()) {}

  // --- strand ------------------------------------------------------------

  void count_sent(std::size_t bytes) {
    bump(packets_sent_, 1);
    bump(bytes_sent_, bytes);
  }
  void count_received(std::size_t bytes) {
    bump(packets_received_, 1);
    bump(bytes_received_, bytes);
  }
  // Probe timeouts: ngtcp2 counts only successive ones and starts again at
  // every acknowledgement; they happen only inside its expiry handling, so
  // the count before and after each handling gives them all.
  void count_probe_timeouts(std::size_t before, std::size_t after) {
    if (after > before) probe_timeouts_ += after - before;
  }
  // Loss counts ngtcp2 keeps per stream are gone with the stream.
  void stream_closed(std::size_t packets_lost) { lost_by_closed_streams_ += packets_lost; }
  // Whether a refresh is due at `now`: at most one a millisecond.
  bool refresh_due(ngtcp2_tstamp now) const { return now >= next_refresh_; }
  // Publishes the figures that come from ngtcp2 and the connection's state;
  // `stats.packets_lost` counts the losses of the streams still open.
  void publish(ConnectionStats stats, ngtcp2_tstamp now);

  // --- any thread --------------------------------------------------------

  ConnectionStats read() const;

 private:
  static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  const Clock::time_point created_;
  ngtcp2_tstamp next_refresh_ = 0;
  std::uint64_t probe_timeouts_ = 0;
  std::uint64_t lost_by_closed_streams_ = 0;

  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> packets_sent_{0};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> packets_received_{0};

  mutable std::mutex mutex_;
  ConnectionStats published_;  // under mutex_
};

}  // namespace hq::quic

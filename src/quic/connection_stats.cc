// The connection statistics snapshot and the strand's refresh of it.
#include "quic/connection_stats.h"

#include <algorithm>

#include "base/brief_lock.h"
#include "quic/connection.h"

namespace hq::quic {

namespace {

std::uint64_t microseconds(ngtcp2_duration d) { return d / NGTCP2_MICROSECONDS; }

}  // namespace

void ConnectionStatsSnapshot::publish(ConnectionStats stats, ngtcp2_tstamp now) {
  next_refresh_ = now + NGTCP2_MILLISECONDS;
  stats.pto_count = probe_timeouts_;
  stats.packets_lost += lost_by_closed_streams_;
  auto lock = base::lock_briefly(mutex_);
  // A stream's losses move from the live sum to the closed streams' total
  // in the same callback, but a count must never seem to go back.
  stats.packets_lost = std::max(stats.packets_lost, published_.packets_lost);
  published_ = stats;
}

ConnectionStats ConnectionStatsSnapshot::read() const {
  ConnectionStats stats;
  {
    auto lock = base::lock_briefly(mutex_);
    stats = published_;
  }
  stats.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  stats.packets_sent = packets_sent_.load(std::memory_order_relaxed);
  stats.bytes_received = bytes_received_.load(std::memory_order_relaxed);
  stats.packets_received = packets_received_.load(std::memory_order_relaxed);
  stats.age_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count());
  return stats;
}

void Connection::refresh_stats(ngtcp2_tstamp ts) {
  if (!conn_ || !stats_.refresh_due(ts)) return;
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  ConnectionStats s;
  // Before its first sample ngtcp2 reports the configured initial RTT.
  if (cstat.first_rtt_sample_ts != UINT64_MAX) {
    s.smoothed_rtt_us = microseconds(cstat.smoothed_rtt);
    s.min_rtt_us = microseconds(cstat.min_rtt);
    s.latest_rtt_us = microseconds(cstat.latest_rtt);
    s.rtt_variation_us = microseconds(cstat.rttvar);
  }
  s.congestion_window = cstat.cwnd;
  s.bytes_in_flight = cstat.bytes_in_flight;
  s.path_max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  s.max_datagram_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, dgrams_.max_size.load()));
  // ngtcp2 0.12 keeps no loss count of its own for the connection, only one
  // per stream of the packets that carried the stream's data.
  for (const auto& [id, stream] : streams_) {
    ++(ngtcp2_conn_is_local_stream(conn_, id) ? s.local_streams : s.peer_streams);
    if (stream->has_send) s.packets_lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  }
  s.local = local_;
  s.remote = remote_;
  stats_.publish(s, ts);
}

}  // namespace hq::quic

// The write loop of a connection: fills packets from queued datagrams and
// stream data as congestion control and pacing allow, into the endpoint's
// shared transmit buffer.
#include <algorithm>

#include "base/brief_lock.h"
#include "quic/clock.h"
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

namespace {

// The most packets one pass writes; also the GSO limit of one train.
constexpr std::size_t kMaxPacketsPerPass = 64;
constexpr std::size_t kMaxVecs = 16;
// How far ahead of the pacing rate a sender may be: a burst of up to the
// initial window (RFC 9002 section 7.7).
constexpr std::size_t kPacedBurstPackets = 10;

UdpAddress to_address(const ngtcp2_addr& a) {
  UdpAddress out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}

}  // namespace

std::uint64_t Connection::bytes_in_flight() const {
  if (!conn_) return 0;
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  return cstat.bytes_in_flight;
}

std::size_t Connection::path_max_udp_payload() const {
  return conn_ ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) : 0;
}

void Connection::update_tx_time(ngtcp2_tstamp ts, std::size_t bytes) {
  // Before the first RTT sample ngtcp2 0.12 paces with the 333 ms initial
  // RTT, which would stall the handshake for about 20 ms.
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (cstat.first_rtt_sample_ts == UINT64_MAX || bytes == 0) return;
  // ngtcp2 0.12 spaces what was sent since the last call from now on, so a
  // sender that keeps below the rate (a client's Finished, a path probe,
  // then its host's first bytes, or sends clocked by acknowledgements) still
  // waits after each send. The engine keeps the schedule itself, at most a
  // burst behind now, and has ngtcp2 hold sends back only while the
  // schedule is ahead of now.
  const double bytes_per_ns =
      static_cast<double>(cstat.cwnd) * 1.25 / static_cast<double>(cstat.smoothed_rtt);
  const auto duration_of = [bytes_per_ns](std::size_t n) {
    return static_cast<ngtcp2_duration>(static_cast<double>(n) / bytes_per_ns);
  };
  const ngtcp2_duration burst =
      duration_of(kPacedBurstPackets * ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // Like ngtcp2, a pass that came early (it lets one through up to a
  // millisecond before its instant) is spaced from now.
  pacing_.paced_until = std::clamp(pacing_.paced_until, ts > burst ? ts - burst : 0, ts) + duration_of(bytes);
  if (pacing_.paced_until <= ts) return;
  // ngtcp2 spaces all it sent since its last call: start that far back.
  const ngtcp2_duration owed = duration_of(pacing_.unpaced_bytes);
  ngtcp2_conn_update_pkt_tx_time(conn_, pacing_.paced_until > owed ? pacing_.paced_until - owed : 0);
  pacing_.unpaced_bytes = 0;
}

void Connection::refresh_max_datagram_size() {
  std::int64_t value = -1;
  if (handshake_done_ && conn_ && config_->datagram_recv_buffer) {
    const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (params && params->max_datagram_frame_size > 0) {
      // ngtcp2 0.12 has no query for this: a 1-RTT packet carries a 1-byte
      // header, the peer's connection ID, up to 4 bytes of packet number and
      // a 16-byte AEAD tag; the DATAGRAM frame a type byte and a 2-byte length.
      const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
      std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
      std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 3;
      std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
      std::size_t by_peer = params->max_datagram_frame_size > 3 ? params->max_datagram_frame_size - 3 : 0;
      value = static_cast<std::int64_t>(std::min(by_path, by_peer));
    }
  }
  dgrams_.max_size.store(value, std::memory_order_release);
}

bool Connection::write_datagram(std::uint8_t* buf, std::size_t cap, ngtcp2_tstamp ts, ngtcp2_path_storage& ps,
                                ngtcp2_pkt_info& pi, ngtcp2_ssize& nwrite) {
  // Returns true when `nwrite` holds a finished result for this packet,
  // whose path is then in `ps`; false when the caller should go on filling
  // the packet.
  if (dgrams_.sent == dgrams_.sending.size()) {
    auto lock = base::lock_briefly(dgrams_.mutex);
    for (auto& done : dgrams_.sending) dgrams_.out.give_back(std::move(done));
    dgrams_.sending.clear();
    dgrams_.sent = 0;
    for (std::size_t i = 0; i < kMaxPacketsPerPass; ++i) {
      auto d = dgrams_.out.pop();
      if (!d) break;
      dgrams_.sending.push_back(std::move(*d));
    }
  }
  if (dgrams_.sent == dgrams_.sending.size()) return false;
  const auto& front = dgrams_.sending[dgrams_.sent];
  const std::int64_t max = dgrams_.max_size.load(std::memory_order_relaxed);
  if (max < 0 || front.size() > static_cast<std::size_t>(max)) {
    // It no longer fits the path: ngtcp2 would write the packet without it
    // and report nothing written, leaving it at the head for good.
    ++dgrams_.sent;
    return false;
  }
  ngtcp2_vec v{const_cast<std::uint8_t*>(front.data()), front.size()};
  int accepted = 0;
  // An empty datagram is a frame without data: ngtcp2 asserts on an empty
  // vector entry.
  nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, cap, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, front.empty() ? 0 : 1, ts);
  if (nwrite == NGTCP2_ERR_WRITE_MORE) {
    ++dgrams_.sent;
    return false;
  }
  if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
    // The peer takes no datagrams, or this one exceeds the peer's limit.
    ++dgrams_.sent;
    return false;
  }
  if (nwrite >= 0 && accepted) ++dgrams_.sent;
  return true;
}

Connection::ArmTimer Connection::write_pass(ngtcp2_tstamp ts) {
  if (!conn_ || !endpoint_ || state_ == State::Closed) return ArmTimer::No;
  if (state_ == State::Closing || state_ == State::Draining) return ArmTimer::Now;
  // A close is on its way to the strand: nothing else goes out before it.
  if (close_requested_.load(std::memory_order_relaxed)) return ArmTimer::No;
  auto& ep = *endpoint_;
  if (ep.tx_blocked()) {
    schedule_write();
    return ArmTimer::No;
  }
  // Held-back stream credit rides along with stream data going out anyway.
  if (credit_deadline_ != UINT64_MAX && !send_queue_.empty()) flush_stream_credit();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_pkts = std::clamp<std::size_t>(quantum / max_udp, 1, kMaxPacketsPerPass);

  // A handshake's flights, the one after its completion included, are what
  // the peer waits for.
  const bool handshake_flight = state_ == State::Handshaking || !write_.wrote_after_handshake;
  std::size_t pkts = 0;
  std::size_t bytes = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_vec vecs[kMaxVecs];
  bool stop = false;

  while (!stop && pkts < max_pkts) {
    std::uint8_t* buf = ep.tx_reserve(max_udp);
    if (!buf) {
      if (!ep.tx_flush()) {
        schedule_write();
        break;
      }
      buf = ep.tx_reserve(max_udp);
    }

    ngtcp2_ssize nwrite = 0;
    for (;;) {
      if (write_datagram(buf, max_udp, ts, ps, pi, nwrite)) break;

      // Next stream with something to send, round robin.
      StreamState* s = nullptr;
      while (!send_queue_.empty()) {
        auto* cand = find_stream(send_queue_.front());
        if (cand && cand->has_unsent() && !cand->flow_blocked && !cand->send_reset && !cand->peer_stopped) {
          s = cand;
          break;
        }
        if (cand) cand->in_send_queue = false;
        send_queue_.pop_front();
      }
      if (s && s->written_offset > s->sent_offset && ngtcp2_conn_get_max_data_left(conn_) == 0) s = nullptr;

      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::int64_t sid = -1;
      if (s) {
        sid = s->id;
        std::size_t i = s->unsent_chunk;
        std::size_t off = s->unsent_chunk_offset;
        for (; i < s->chunks.size() && nvec < kMaxVecs; ++i, off = 0) {
          auto& c = s->chunks[i];
          vecs[nvec++] = ngtcp2_vec{const_cast<std::uint8_t*>(c.data + off), c.len - off};
        }
        if (s->fin_requested && i == s->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_udp, &ndatalen, flags, sid, vecs,
                                         nvec, ts);
      if (s && ndatalen >= 0) {
        // Advance the unsent cursor over what ngtcp2 took.
        auto n = static_cast<std::size_t>(ndatalen);
        s->sent_offset += n;
        while (n > 0) {
          auto& c = s->chunks[s->unsent_chunk];
          std::size_t left = c.len - s->unsent_chunk_offset;
          std::size_t take = std::min(left, n);
          s->unsent_chunk_offset += take;
          n -= take;
          if (s->unsent_chunk_offset == c.len) {
            ++s->unsent_chunk;
            s->unsent_chunk_offset = 0;
          }
        }
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_offset == s->written_offset) s->fin_sent = true;
        if (!s->has_unsent()) {
          s->in_send_queue = false;
          send_queue_.pop_front();
        } else if (send_queue_.size() > 1) {
          send_queue_.pop_front();
          send_queue_.push_back(s->id);
        }
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The peer's STOP_SENDING shut it; its code comes when the stream closes.
        s->peer_stopped = true;
        s->send_waiter.notify();
        continue;
      }
      break;
    }

    if (nwrite < 0) {
      handle_fatal(static_cast<int>(nwrite));
      return ArmTimer::No;
    }
    if (nwrite == 0) {
      stop = true;
      break;
    }
    ep.tx_commit(static_cast<std::size_t>(nwrite), to_address(ps.path.remote));
    stats_.count_sent(static_cast<std::size_t>(nwrite));
    ++pkts;
    bytes += static_cast<std::size_t>(nwrite);
    remote_ = to_address(ps.path.remote);
  }
  if (pkts != 0 && state_ == State::Handshaking) handshake_activity_.note_step();
  // A ServerHello sent ahead of its flight is paced together with the rest,
  // which follows at once: paced alone it would hold the rest back by a
  // fraction of the round trip (once the server has a sample of it, as after
  // a HelloRetryRequest).
  pacing_.unpaced_bytes += bytes;
  if (server_hello_ != ServerHello::Released) update_tx_time(ts, bytes);
  refresh_max_datagram_size();
  refresh_stats(ts);
  // Budget used up with more to send: come back in the endpoint's next round.
  if (pkts == max_pkts) schedule_write();
  if (state_ == State::Established) write_.wrote_after_handshake = true;
  // Later writes arm at once: their timers (loss detection, pacing) would
  // otherwise wait for the round's flush, which slows a bulk transfer (the
  // bulk figure of bench/bench_ab.sh shows it).
  return handshake_flight ? ArmTimer::AfterFlush : ArmTimer::Now;
}

}  // namespace hq::quic

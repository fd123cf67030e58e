// Which Initials for no connection of ours become incoming attempts. Under
// load an attempt must first show, with a Retry token, that it can receive
// at its address; beyond the caps on half-open attempts it is dropped.
#include <gnutls/crypto.h>

#include "quic/endpoint.h"

namespace hq::quic {

void Endpoint::accept_initial(const RxDatagram& d, ngtcp2_tstamp ts) {
  ngtcp2_pkt_hd hd;
  if (!server_ || closing_ || ngtcp2_accept(&hd, d.data, d.len) != 0) {
    ++stats_.dropped_in;
    return;
  }
  IncomingAttempt attempt;
  attempt.handshake_timeout = limits_.handshake_timeout;
  ngtcp2_cid original_dcid;
  if (RetryTokens::looks_like_retry_token(hd.token.base, hd.token.len)) {
    auto opened = retry_tokens_.open(hd.token.base, hd.token.len, hd.version, d.from, hd.dcid,
                                     limits_.retry_token_lifetime, ts);
    if (!opened) {
      ++stats_.retry_tokens_refused;
      return;
    }
    original_dcid = *opened;
    attempt.original_dcid = &original_dcid;
    attempt.token = hd.token;
  }
  const std::size_t half_open = half_open_->total();
  if (!attempt.original_dcid && half_open >= limits_.retry_above) {
    send_retry(d, hd, ts);
    return;
  }
  const SourceKey source = SourceKey::of(d.from);
  if (half_open_->from(source) >= limits_.max_per_source ||
      (half_open >= limits_.max_total && !make_room_for(source))) {
    ++stats_.initials_refused;
    return;
  }
  auto conn = Connection::make_server(shared_from_this(), d.from, hd, server_, attempt);
  if (!conn) {
    ++stats_.dropped_in;
    return;
  }
  conn->hold_half_open(HalfOpenSlot(half_open_, source));
  // Attempts that ended or completed leave from the front; the front is at
  // most a handshake limit old, which bounds what waits behind it.
  while (!half_open_order_.empty()) {
    auto front = half_open_order_.front().lock();
    if (front && front->half_open().held()) break;
    half_open_order_.pop_front();
  }
  half_open_order_.push_back(conn);
  connections_.insert(conn);
  conn->on_datagram(d, ts);
  if (conn->closed_for_good()) return;
  accept_queue_.push_back(conn);
  accept_waiter_.notify();
}

bool Endpoint::make_room_for(const SourceKey& source) {
  const std::size_t mine = half_open_->from(source);
  while (!half_open_order_.empty()) {
    auto oldest = half_open_order_.front().lock();
    if (!oldest || !oldest->half_open().held()) {
      half_open_order_.pop_front();
      continue;
    }
    if (half_open_->from(oldest->half_open().source()) <= mine + 1) return false;
    half_open_order_.pop_front();
    ++stats_.attempts_displaced;
    // As if its handshake had timed out: nothing is sent.
    oldest->end_silently(ConnectionError{ConnectionError::Kind::TimedOut, 0, {}});
    return true;
  }
  return false;
}

void Endpoint::send_retry(const RxDatagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
  ngtcp2_cid retry_scid;
  retry_scid.datalen = kLocalCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  std::uint8_t token[RetryTokens::kMaxLength];
  const std::size_t token_len = retry_tokens_.seal(token, hd.version, d.from, retry_scid, hd.dcid, ts);
  if (token_len == 0) return;
  // A Retry is far smaller than the Initial it answers, which is at least
  // 1,200 bytes: it amplifies nothing.
  std::uint8_t buf[256];
  const auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                           token, token_len);
  if (n <= 0) return;
  ++stats_.retries_sent;
  send_one(buf, static_cast<std::size_t>(n), d.from);
}

}  // namespace hq::quic

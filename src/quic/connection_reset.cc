// The stateless-reset tokens a connection's peer issued, kept in the
// endpoint's table while ngtcp2 would accept a reset carrying them, and the
// reading of a datagram that the table says is one.
#include <algorithm>

#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

void Connection::peer_reset_token_status(int type, const std::uint8_t* token) {
  if (!token || !endpoint_) return;
  ResetToken t;
  std::copy(token, token + t.size(), t.begin());
  // ngtcp2 may activate one connection ID twice (as the current one and for
  // a path being validated) and reports its end once: the token leaves the
  // table when no activation holds it any more, or with the connection.
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    peer_reset_tokens_.push_back(t);
    endpoint_->add_peer_reset_token(t, this);
    return;
  }
  auto it = std::find(peer_reset_tokens_.begin(), peer_reset_tokens_.end(), t);
  if (it == peer_reset_tokens_.end()) return;
  peer_reset_tokens_.erase(it);
  if (std::find(peer_reset_tokens_.begin(), peer_reset_tokens_.end(), t) == peer_reset_tokens_.end())
    endpoint_->remove_peer_reset_token(t, this);
}

void Connection::forget_peer_reset_tokens() {
  if (endpoint_)
    for (const auto& t : peer_reset_tokens_) endpoint_->remove_peer_reset_token(t, this);
  peer_reset_tokens_.clear();
}

void Connection::read_stateless_reset(const RxDatagram& d, ngtcp2_tstamp ts) {
  if (state_ != State::Established && state_ != State::Handshaking) return;
  const int rv = read_packet(d, ts);
  // A datagram that ends in the token but is no reset (from another path)
  // leaves the connection as it was, with nothing to answer.
  if (rv != 0) handle_read_error(rv);
}

}  // namespace hq::quic

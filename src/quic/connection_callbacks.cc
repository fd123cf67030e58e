// ngtcp2 callbacks: thin trampolines from user_data to the Connection.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "base/recycled_buffers.h"
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

// ngtcp2 and GnuTLS are C: nothing may unwind through them. The only faults
// these can raise come from allocating, and exhausted memory ends the process
// anyway, so each is noexcept.
struct ConnectionCallbacks {
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) noexcept {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) noexcept {
    auto& c = self(user_data);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    ConnectionId id(*cid);
    return c.add_local_cid(id, token) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) noexcept {
    auto& c = self(user_data);
    ConnectionId id(*cid);
    c.remove_local_cid(id);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) noexcept {
    // A client has verified the server's key by now, one round trip before
    // confirmation (HANDSHAKE_DONE). A server that goes on to refuse the
    // client's key closes the connection with the TLS alert, which ends it
    // as any close by the peer does.
    auto& c = self(user_data);
    // A server's handshake is confirmed as it completes (RFC 9001 section
    // 4.1.2); ngtcp2 0.12 tells only a client of its confirmation.
    if (c.server_) c.handshake_confirmed_ = true;
    c.after_handshake_done();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) noexcept {
    self(user_data).handshake_confirmed_ = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) noexcept {
    auto& c = self(user_data);
    auto* s = c.find_stream(stream_id);
    // ngtcp2 never closes a peer's unidirectional stream, so its end is
    // where the transport is done with it. That may make the connection
    // forget the stream: it is held until this callback is over.
    std::shared_ptr<StreamState> held;
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !ngtcp2_is_bidi_stream(stream_id)) {
      held = c.stream_record(stream_id);
      c.peer_stream_ended(stream_id, s);
    }
    if (!s || s->recv_stopped) {
      // Nobody will read it: hand the credit back at once.
      ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, len);
      ngtcp2_conn_extend_max_offset(c.conn_, len);
      return 0;
    }
    if (len > 0) {
      // Append to the last chunk while it has room, so a reader gets large
      // pieces instead of one per packet.
      if (s->recv_chunks.empty() || s->recv_chunks.back().capacity() - s->recv_chunks.back().size() < len) {
        if (len <= base::kRecycledBufferSize) {
          s->recv_chunks.push_back(base::take_recycled_buffer());
        } else {
          std::vector<std::uint8_t> chunk;
          chunk.reserve(len);
          s->recv_chunks.push_back(std::move(chunk));
        }
      }
      auto& back = s->recv_chunks.back();
      back.insert(back.end(), data, data + len);
      s->recv_buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    s->recv_waiter.notify();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t len, void* user_data, void*) noexcept {
    auto& c = self(user_data);
    if (auto* s = c.find_stream(stream_id)) c.on_stream_acked(*s, offset, len);
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) noexcept {
    auto& c = self(user_data);
    if (ngtcp2_conn_is_local_stream(conn, stream_id)) return 0;
    const bool bidi = ngtcp2_is_bidi_stream(stream_id);
    // Stream IDs count up by 4 within each kind.
    (bidi ? c.bidi_credit_ : c.uni_credit_).opened(static_cast<std::uint64_t>(stream_id) >> 2);
    (bidi ? c.incoming_bidi_ : c.incoming_uni_).push_back(c.add_stream(stream_id, bidi, true));
    c.state_waiter_.notify();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data, void*) noexcept {
    auto& c = self(user_data);
    c.stats_.stream_closed(ngtcp2_conn_get_stream_loss_count(conn, stream_id));
    // A peer's stream without a record was forgotten after its credit went
    // back: nothing is due on it.
    const std::shared_ptr<StreamState> held = c.stream_record(stream_id);
    if (!held) return 0;
    auto& s = *held;
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) c.peer_stream_ended(stream_id, &s);
    s.closed = true;
    // ngtcp2 reports a received STOP_SENDING only through the code the stream
    // closes with: a sending side that was neither finished nor reset by us
    // can only have been shut by the peer.
    if (s.has_send && !s.fin_acked && !s.send_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s.peer_stop_code = app_error_code;
    c.conn_buffered_ -= std::min(c.conn_buffered_, s.written_offset - s.acked_offset);
    s.chunks.clear();
    s.send_waiter.notify();
    s.recv_waiter.notify();
    c.streams_.erase(stream_id);
    c.state_waiter_.notify();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) noexcept {
    auto& c = self(user_data);
    // Held: the reset may make the connection forget the stream.
    if (const std::shared_ptr<StreamState> s = c.stream_record(stream_id)) {
      if (!s->has_send) c.peer_stream_ended(stream_id, s.get());
      s->peer_reset_code = code;
      s->recv_waiter.notify();
    }
    return 0;
  }

  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) noexcept {
    self(user_data).state_waiter_.notify();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                    void*) noexcept {
    auto& c = self(user_data);
    if (auto* s = c.find_stream(stream_id)) {
      if (s->flow_blocked) {
        s->flow_blocked = false;
        c.queue_for_send(*s);
      }
      s->send_waiter.notify();
    }
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) noexcept {
    auto& c = self(user_data);
    ++c.dgrams_.counts.received;
    // The host's poll releases the buffer on its own thread, back to the
    // cache it came from.
    std::vector<std::uint8_t> datagram = len <= base::kSmallRecycledBufferSize
                                             ? base::take_small_recycled_buffer()
                                             : std::vector<std::uint8_t>();
    datagram.assign(data, data + len);
    c.dgrams_.counts.dropped_unread += c.dgrams_.in.push(std::move(datagram));
    c.dgrams_.waiter.notify();
    if (c.datagrams_piling_up()) c.report_datagram_backlog();
    return 0;
  }

  static int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                         void* user_data) noexcept {
    self(user_data).peer_reset_token_status(type, token);
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) noexcept {
    self(user_data).got_stateless_reset_ = true;
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_streams;
    cb.extend_max_local_streams_uni = extend_max_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.recv_stateless_reset = recv_stateless_reset;
    cb.dcid_status = dcid_status;
    return cb;
  }
};

const ngtcp2_callbacks& Connection::callbacks(bool server) {
  static const ngtcp2_callbacks client_cb = ConnectionCallbacks::make(false);
  static const ngtcp2_callbacks server_cb = ConnectionCallbacks::make(true);
  return server ? server_cb : client_cb;
}

// GnuTLS asks us to verify the peer; the session pointer belongs to ngtcp2,
// which leads to our connection.
int verify_trampoline(gnutls_session_t session) noexcept {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->user_data) return -1;
  auto& c = *static_cast<Connection*>(ref->user_data);
  return c.tls_ ? c.tls_->verify_peer(session) : -1;
}

}  // namespace hq::quic

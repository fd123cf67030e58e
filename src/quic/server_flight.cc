// A server's first flight in two sends. GnuTLS writes the ServerHello and,
// in the same call, derives the handshake keys, signs, and writes the rest
// (EncryptedExtensions to Finished); it hands all of it over only once the
// Finished is written. The client's costliest step, its key agreement, needs
// no more than the ServerHello: sent ahead, it runs while the server signs
// instead of after (the handshakes figure of bench/bench_ab.sh shows the gain).
//
// GnuTLS has no switch for this, so the handshake pauses twice. The hook
// answers GNUTLS_E_AGAIN once the ServerHello is queued, which leaves the
// hello queued and the handshake resumable; the next resumption hands the
// hello to the read function below, which passes it to ngtcp2 and answers
// GNUTLS_E_AGAIN again, so the rest waits until the write round has sent the
// hello. When the handshake goes on, GnuTLS offers the hello once more, and
// ngtcp2 has it already.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

struct ServerFlight {
  static Connection* of(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref ? static_cast<Connection*>(ref->user_data) : nullptr;
  }

  static int hook(gnutls_session_t session, unsigned htype, unsigned, unsigned incoming,
                  const gnutls_datum_t*) noexcept {
    Connection* c = of(session);
    if (!c || !c->tls_) return GNUTLS_E_INTERNAL_ERROR;
    if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && incoming) return c->tls_->after_client_hello(session);
    if (htype == GNUTLS_HANDSHAKE_SERVER_HELLO && !incoming &&
        c->server_hello_ == Connection::ServerHello::Expected) {
      // With more datagrams waiting the worker has other work to do while
      // the client computes, and the second send would only add to it.
      if (c->more_datagrams_waiting()) {
        c->server_hello_ = Connection::ServerHello::NotSplit;
        return 0;
      }
      c->server_hello_ = Connection::ServerHello::Held;
      return GNUTLS_E_AGAIN;
    }
    return 0;
  }

  // What ngtcp2's own read function does, and the hello's second pause.
  static int read(gnutls_session_t session, gnutls_record_encryption_level_t level,
                  gnutls_handshake_description_t htype, const void* data, std::size_t len) noexcept {
    Connection* c = of(session);
    if (!c || !c->conn_) return GNUTLS_E_INTERNAL_ERROR;
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    const bool hello = htype == GNUTLS_HANDSHAKE_SERVER_HELLO;
    if (hello && c->server_hello_ == Connection::ServerHello::Released) return 0;  // offered again
    const int rv = ngtcp2_conn_submit_crypto_data(
        c->conn_, ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level),
        static_cast<const std::uint8_t*>(data), len);
    if (rv != 0) {
      ngtcp2_conn_set_tls_error(c->conn_, rv);
      return GNUTLS_E_INTERNAL_ERROR;
    }
    if (hello && c->server_hello_ == Connection::ServerHello::Held) {
      c->server_hello_ = Connection::ServerHello::Released;
      return GNUTLS_E_AGAIN;
    }
    return 0;
  }
};

void Connection::split_server_flight() {
  server_hello_ = ServerHello::Expected;
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, ServerFlight::hook);
  gnutls_handshake_set_read_function(session_, ServerFlight::read);
}

bool Connection::more_datagrams_waiting() const { return endpoint_ && endpoint_->more_datagrams_in_batch(); }

bool Connection::resume_handshake() {
  // Without new bytes this only lets GnuTLS go on.
  if (ngtcp2_crypto_read_write_crypto_data(conn_, NGTCP2_CRYPTO_LEVEL_INITIAL, nullptr, 0) == 0) return true;
  const int tls_error = ngtcp2_conn_get_tls_error(conn_);
  handle_read_error(tls_error != 0 ? tls_error : NGTCP2_ERR_CRYPTO);
  return false;
}

bool Connection::release_server_hello() {
  if (!resume_handshake()) return false;
  // A GnuTLS that went on regardless has written its whole flight.
  if (server_hello_ == ServerHello::Held) server_hello_ = ServerHello::NotSplit;
  return true;
}

std::optional<bool> Connection::resume_server_flight() {
  if (server_hello_ != ServerHello::Released) return std::nullopt;
  if (state_ != State::Handshaking || !conn_) {
    server_hello_ = ServerHello::NotSplit;
    return std::nullopt;
  }
  // Still Released while GnuTLS runs, so that its second offer of the hello
  // is skipped.
  const bool resumed = resume_handshake();
  server_hello_ = ServerHello::NotSplit;
  return resumed;
}

}  // namespace hq::quic

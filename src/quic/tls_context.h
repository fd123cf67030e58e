// What the engine needs from a TLS configuration. The transport layer
// implements it (raw public keys, trust policy, ALPN); the engine only
// attaches the session to ngtcp2 and calls back at the two checkpoints.
#pragma once

#include <gnutls/gnutls.h>

namespace hq::quic {

class TlsContext {
 public:
  virtual ~TlsContext() = default;

  // Creates a fully configured GnuTLS session for one new connection in this
  // context's role (credentials, priorities, ALPN, flags, hooks). The engine
  // then calls ngtcp2_crypto_gnutls_configure_{client,server}_session, sets
  // the session pointer to its ngtcp2_crypto_conn_ref (the pointer belongs to
  // ngtcp2) and installs its own verify trampoline. On a server session it
  // also takes over the handshake hook, GnuTLS's only one, and calls
  // after_client_hello() from its own. Returns 0 or a GnuTLS error code; on
  // error *out is left null.
  virtual int new_session(gnutls_session_t* out) const = 0;

  // Called on a server once the client's hello is parsed (GnuTLS hook
  // semantics): 0 goes on, a GnuTLS error code ends the handshake.
  virtual int after_client_hello(gnutls_session_t session) const = 0;

  // Called inside the handshake once the peer has proven possession of its
  // key (GnuTLS verify-function semantics): 0 accepts, -1 refuses with
  // bad_certificate, a value below -1 is a GnuTLS error code.
  virtual int verify_peer(gnutls_session_t session) const = 0;

  // Called when this side of the handshake completes,
  // before the connection is reported established. Returning false closes
  // the connection with a crypto error (for example, the server selected no
  // ALPN of ours).
  virtual bool check_negotiated(gnutls_session_t session) const = 0;
};

}  // namespace hq::quic

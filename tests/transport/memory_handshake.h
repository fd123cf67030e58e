// Drives a plain TLS 1.3 handshake between two GnuTLS sessions over two
// in-process byte queues, in one thread. The sessions are the ones the
// engine gets from a TlsContext; only the QUIC record hooks are missing, so
// everything the handshake authenticates and negotiates is real.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "quic/tls_context.h"
#include "transport/gnutls_handles.h"

namespace hq::transport::testing {

struct HandshakeSide {
  transport::GnutlsSession session;
  // Whose verify_peer the session's verify function calls, as the engine's
  // trampoline does; null installs none.
  const quic::TlsContext* context = nullptr;
  std::deque<std::uint8_t> inbox;
  HandshakeSide* peer = nullptr;

  int result = GNUTLS_E_AGAIN;  // 0 once the handshake completed, or the fatal error
  int alert_received = -1;      // the alert that ended it, when one arrived
  int verify_calls = 0;
};

// A session from `context`, wired to the queues, with the engine-style
// verify trampoline when `install_verify` is set.
std::unique_ptr<HandshakeSide> side_from(const quic::TlsContext& context, bool install_verify = true);

// A side around a session built by hand (for peers that misbehave).
std::unique_ptr<HandshakeSide> side_from_session(gnutls_session_t session);

// Runs both handshakes until each has completed or failed, then lets a side
// that completed read once more, so an alert its peer sent after the last
// flight (TLS 1.3 clients finish before the server has checked their key)
// is seen.
void run_handshake(HandshakeSide& client, HandshakeSide& server);

}  // namespace hq::transport::testing

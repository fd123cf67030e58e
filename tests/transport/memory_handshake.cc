#include "memory_handshake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hq::transport::testing {
namespace {

ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
  auto* self = static_cast<HandshakeSide*>(ptr);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  self->peer->inbox.insert(self->peer->inbox.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* self = static_cast<HandshakeSide*>(ptr);
  if (self->inbox.empty()) {
    gnutls_transport_set_errno(self->session.get(), EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(size, self->inbox.size());
  std::copy_n(self->inbox.begin(), n, static_cast<std::uint8_t*>(data));
  self->inbox.erase(self->inbox.begin(), self->inbox.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

int pull_timeout(gnutls_transport_ptr_t ptr, unsigned) {
  return static_cast<HandshakeSide*>(ptr)->inbox.empty() ? 0 : 1;
}

int verify_trampoline(gnutls_session_t session) {
  auto* self = static_cast<HandshakeSide*>(gnutls_session_get_ptr(session));
  ++self->verify_calls;
  return self->context->verify_peer(session);
}

void wire(HandshakeSide& side) {
  gnutls_transport_set_ptr(side.session.get(), &side);
  gnutls_transport_set_push_function(side.session.get(), push);
  gnutls_transport_set_pull_function(side.session.get(), pull);
  gnutls_transport_set_pull_timeout_function(side.session.get(), pull_timeout);
  gnutls_session_set_ptr(side.session.get(), &side);
}

void record_failure(HandshakeSide& side, int rv) {
  side.result = rv;
  if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED) side.alert_received = gnutls_alert_get(side.session.get());
}

// One step; returns whether the side is still handshaking.
bool step(HandshakeSide& side) {
  if (side.result != GNUTLS_E_AGAIN) return false;
  const int rv = gnutls_handshake(side.session.get());
  if (rv == 0) {
    side.result = 0;
  } else if (gnutls_error_is_fatal(rv)) {
    record_failure(side, rv);
    // What the engine's crypto callback does on a fatal error, too: tell
    // the peer why.
    if (rv != GNUTLS_E_FATAL_ALERT_RECEIVED) gnutls_alert_send_appropriate(side.session.get(), rv);
  }
  return side.result == GNUTLS_E_AGAIN;
}

}  // namespace

std::unique_ptr<HandshakeSide> side_from(const quic::TlsContext& context, bool install_verify) {
  gnutls_session_t session = nullptr;
  if (context.new_session(&session) != 0) return nullptr;
  auto side = side_from_session(session);
  side->context = &context;
  if (install_verify) gnutls_session_set_verify_function(session, verify_trampoline);
  return side;
}

std::unique_ptr<HandshakeSide> side_from_session(gnutls_session_t session) {
  auto side = std::make_unique<HandshakeSide>();
  side->session.reset(session);
  wire(*side);
  return side;
}

void run_handshake(HandshakeSide& client, HandshakeSide& server) {
  client.peer = &server;
  server.peer = &client;
  // Each round trip of a TLS 1.3 handshake needs a step on each side; a
  // stalled pair (both waiting with empty queues) ends the loop too.
  for (int round = 0; round < 64; ++round) {
    const bool client_busy = step(client);
    const bool server_busy = step(server);
    if (!client_busy && !server_busy) break;
    if (client.inbox.empty() && server.inbox.empty() && client_busy && server_busy && round > 0) break;
  }
  for (HandshakeSide* side : {&client, &server}) {
    if (side->result != 0 || side->inbox.empty()) continue;
    char byte;
    const ssize_t rv = gnutls_record_recv(side->session.get(), &byte, 1);
    if (rv < 0 && gnutls_error_is_fatal(static_cast<int>(rv))) record_failure(*side, static_cast<int>(rv));
  }
}

}  // namespace hq::transport::testing

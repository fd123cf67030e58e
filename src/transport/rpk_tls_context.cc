#include "transport/rpk_tls_context.h"

#include <cstring>
#include <string_view>

namespace hq::transport {
namespace {

gnutls_datum_t alpn_datum(const std::string& alpn) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
          static_cast<unsigned>(alpn.size())};
}

// GNUTLS_ALPN_MANDATORY refuses a client offering other protocols but lets
// one through that offers none; this closes that gap.
int require_client_alpn(gnutls_session_t session) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

int require_client_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return require_client_alpn(session);
}

}  // namespace

Result<std::shared_ptr<const RpkTlsContext>> RpkTlsContext::create(TlsRole role, const Identity& identity,
                                                                   TrustPolicy policy, std::string alpn) {
  if (alpn.empty() || alpn.size() > kMaxAlpnSize) {
    return Error::tls_config("ALPN identifier must be 1 to 255 bytes, got " + std::to_string(alpn.size()));
  }
  gnutls_priority_t raw_priority = nullptr;
  const char* error_at = nullptr;
  const int rv = gnutls_priority_init(&raw_priority, kRpkPriority, &error_at);
  if (rv < 0) {
    return Error::tls_config(gnutls_failure("gnutls_priority_init", rv) + " at \"" +
                             (error_at != nullptr ? error_at : "") + "\"");
  }
  std::shared_ptr<gnutls_priority_st> priority = GnutlsPriority(raw_priority);
  auto resolver = StaticRpkResolver::create(identity);
  if (!resolver) return std::move(resolver).error();
  std::shared_ptr<const RpkTlsContext> context(
      new RpkTlsContext(role, std::move(priority), std::move(*resolver), std::move(policy), std::move(alpn)));
  // Anything GnuTLS would refuse per session is found here, once, rather
  // than as a failure of every connection.
  gnutls_session_t probe = nullptr;
  if (const int probe_rv = context->new_session(&probe); probe_rv < 0) {
    return Error::tls_config(gnutls_failure("session setup", probe_rv));
  }
  gnutls_deinit(probe);
  return context;
}

std::shared_ptr<const RpkTlsContext> RpkTlsContext::with_policy(TrustPolicy policy) const {
  return std::shared_ptr<const RpkTlsContext>(
      new RpkTlsContext(role_, priority_, resolver_, std::move(policy), alpn_));
}

int RpkTlsContext::new_session(gnutls_session_t* out) const {
  *out = nullptr;
  // A client offers a key share for its first group only: peers of this
  // library choose that group, and GnuTLS's default second share (X25519
  // besides secp384r1) cost a key generation per connection.
  const unsigned role_flag = role_ == TlsRole::Client ? GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP : GNUTLS_SERVER;
  gnutls_session_t raw = nullptr;
  int rv = gnutls_init(&raw, role_flag | kRpkSessionFlags);
  if (rv < 0) return rv;
  GnutlsSession session(raw);

  if ((rv = gnutls_priority_set(session.get(), priority_.get())) < 0) return rv;
  if ((rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, resolver_->credentials())) < 0) {
    return rv;
  }
  const gnutls_datum_t protocol = alpn_datum(wire_alpn_);
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY;
  if (role_ == TlsRole::Server) {
    alpn_flags |= GNUTLS_ALPN_SERVER_PRECEDENCE;
    gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_client_alpn_hook);
  }
  if ((rv = gnutls_alpn_set_protocols(session.get(), &protocol, 1, alpn_flags)) < 0) return rv;
  *out = session.release();
  return 0;
}

int RpkTlsContext::after_client_hello(gnutls_session_t session) const { return require_client_alpn(session); }

bool RpkTlsContext::check_negotiated(gnutls_session_t session) const {
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) return false;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_OURS) != GNUTLS_CRT_RAWPK) return false;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return false;
  // A client learns here whether the server chose our protocol at all.
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0) return false;
  if (std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != wire_alpn_)
    return false;
  return peer_certificates_of(session).size() == 1;
}

std::string RpkTlsContext::to_string() const {
  return std::string(role_ == TlsRole::Client ? "ClientTlsConfig" : "ServerTlsConfig") +
         " { versions: [TLS1.3], verifier: " + verifier_.to_string() +
         ", resolver: " + resolver_->to_string() + ", alpn: [\"" + alpn_ + "\"] }";
}

}  // namespace hq::transport

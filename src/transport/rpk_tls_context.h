// One TLS configuration (client or server role) for the engine: TLS 1.3
// only, raw public keys both ways, ed25519 only, one ALPN identifier,
// mandatory client authentication, no tickets, no resumption, no early data.
// Immutable after creation and shared read-only by every connection of its
// endpoint, on any thread.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "identity/identity.h"
#include "identity/result.h"
#include "quic/tls_context.h"
#include "transport/alpn.h"
#include "transport/gnutls_handles.h"
#include "transport/rpk_verifier.h"
#include "transport/static_rpk_resolver.h"
#include "transport/trust_policy.h"

namespace hq::transport {

// Suites 0x1302, 0x1301, 0x1303; groups secp384r1, x25519, secp256r1; only
// ed25519 signatures; only raw public keys in both directions. QUIC forbids
// the TLS 1.3 middlebox compatibility mode (RFC 9001 section 8.4).
inline constexpr char kRpkPriority[] =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-SECP384R1:+GROUP-X25519:+GROUP-SECP256R1:+SIGN-EDDSA-ED25519:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// Without ENABLE_RAWPK GnuTLS omits the certificate-type extensions despite
// the priority string. QUIC has no EndOfEarlyData (RFC 9001 section 8.3).
inline constexpr unsigned kRpkSessionFlags =
    GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;

enum class TlsRole { Client, Server };

class RpkTlsContext final : public quic::TlsContext {
 public:
  // TlsConfig error when GnuTLS refuses the priorities, the key or the ALPN.
  static Result<std::shared_ptr<const RpkTlsContext>> create(TlsRole role, const Identity& identity,
                                                             TrustPolicy policy, std::string alpn);

  // The same context checking the peer with `policy` instead: it shares the
  // priorities and the key, so it costs no parsing, key import or probe.
  std::shared_ptr<const RpkTlsContext> with_policy(TrustPolicy policy) const;

  // A session made here checks the client's ALPN by a hook of its own; a
  // caller that takes the hook over calls after_client_hello() instead.
  int new_session(gnutls_session_t* out) const override;
  int after_client_hello(gnutls_session_t session) const override;
  int verify_peer(gnutls_session_t session) const override { return verifier_.verify(session); }
  bool check_negotiated(gnutls_session_t session) const override;

  TlsRole role() const noexcept { return role_; }
  const std::string& alpn() const noexcept { return alpn_; }
  const RpkVerifier& verifier() const noexcept { return verifier_; }
  const StaticRpkResolver& resolver() const noexcept { return *resolver_; }
  std::string to_string() const;

 private:
  RpkTlsContext(TlsRole role, std::shared_ptr<gnutls_priority_st> priority,
                std::shared_ptr<const StaticRpkResolver> resolver, TrustPolicy policy, std::string alpn)
      : role_(role),
        priority_(std::move(priority)),
        resolver_(std::move(resolver)),
        verifier_(std::move(policy)),
        alpn_(std::move(alpn)),
        wire_alpn_(alpn_on_the_wire(alpn_)) {}

  TlsRole role_;
  // GnuTLS reference-counts it atomically per session; contexts made by
  // with_policy share it.
  std::shared_ptr<gnutls_priority_st> priority_;
  std::shared_ptr<const StaticRpkResolver> resolver_;
  RpkVerifier verifier_;
  std::string alpn_;
  std::string wire_alpn_;  // what the ALPN extension carries
};

}  // namespace hq::transport

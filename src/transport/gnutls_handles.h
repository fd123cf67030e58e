// Owning handles for the GnuTLS objects this layer creates, so that every
// early return releases what was built so far.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <string>

namespace hq::transport {

struct GnutlsPrivkeyDeleter {
  void operator()(gnutls_privkey_t key) const noexcept { gnutls_privkey_deinit(key); }
};
struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t cred) const noexcept {
    gnutls_certificate_free_credentials(cred);
  }
};
struct GnutlsPriorityDeleter {
  void operator()(gnutls_priority_t priority) const noexcept { gnutls_priority_deinit(priority); }
};
struct GnutlsSessionDeleter {
  void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
};

using GnutlsPrivkey = std::unique_ptr<gnutls_privkey_st, GnutlsPrivkeyDeleter>;
using GnutlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsDeleter>;
using GnutlsPriority = std::unique_ptr<gnutls_priority_st, GnutlsPriorityDeleter>;
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

// "<what>: <GnuTLS's text for rv>", the detail of a TlsConfig error.
inline std::string gnutls_failure(const char* what, int rv) {
  return std::string(what) + ": " + gnutls_strerror(rv);
}

}  // namespace hq::transport

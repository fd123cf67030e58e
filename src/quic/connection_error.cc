#include "quic/connection_error.h"

#include "quic/transport_error_name.h"

namespace hq::quic {

std::string ConnectionError::text() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by peer: application error " + std::to_string(code) +
             (reason.empty() ? "" : ": " + reason);
    case Kind::ConnectionClosed:
      return "aborted by peer: " + transport_error_name(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by peer";
    case Kind::LocallyClosed:
      return "closed";
    case Kind::VersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::TransportError:
      return reason.empty() ? transport_error_name(code) : reason;
    case Kind::CidsExhausted:
      return "CIDs exhausted";
  }
  return "unknown";
}

}  // namespace hq::quic

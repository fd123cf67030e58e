// Why a connection ended, as the engine reports it. The transport layer maps
// these to close codes and reasons.
#pragma once

#include <cstdint>
#include <string>

namespace hq::quic {

struct ConnectionError {
  enum class Kind {
    ApplicationClosed,  // peer sent CONNECTION_CLOSE 0x1d: code + reason bytes
    ConnectionClosed,   // peer sent CONNECTION_CLOSE 0x1c: transport code + reason bytes
    TimedOut,           // idle timeout (or handshake timeout)
    Reset,              // stateless reset from the peer
    LocallyClosed,      // we closed it (application close or endpoint close)
    VersionMismatch,    // version negotiation found no common version
    TransportError,     // we detected a protocol violation: code + our reason
    CidsExhausted,      // ran out of connection IDs
  };

  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;  // raw bytes as received (ApplicationClosed, ConnectionClosed) or our text

  // A readable description, the engine's own wording.
  std::string text() const;
};

}  // namespace hq::quic

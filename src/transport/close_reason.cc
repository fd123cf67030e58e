#include "transport/close_reason.h"

#include "base/text.h"
#include "quic/transport_error_name.h"

namespace hq::transport {
namespace {

constexpr std::uint64_t kUnchosenEnding = 1;

}  // namespace

CloseReason close_reason_of(const quic::ConnectionError& error) {
  using Kind = quic::ConnectionError::Kind;
  switch (error.kind) {
    case Kind::ApplicationClosed:
      return {error.code, decode_utf8_lossy(error.reason)};
    case Kind::ConnectionClosed:
      if (error.reason.empty()) {
        return {error.code, "connection closed (" + quic::transport_error_name(error.code) + ")"};
      }
      return {error.code, decode_utf8_lossy(error.reason)};
    case Kind::TimedOut:
      return {kUnchosenEnding, "timed out"};
    case Kind::Reset:
      return {kUnchosenEnding, "reset by peer"};
    case Kind::LocallyClosed:
      return {kUnchosenEnding, "closed"};
    case Kind::VersionMismatch:
      return {kUnchosenEnding, "peer doesn't implement any supported version"};
    case Kind::TransportError:
      // The engine's own description of what it detected.
      return {kUnchosenEnding, decode_utf8_lossy(error.text())};
    case Kind::CidsExhausted:
      return {kUnchosenEnding, "CIDs exhausted"};
  }
  return {kUnchosenEnding, "closed"};
}

}  // namespace hq::transport

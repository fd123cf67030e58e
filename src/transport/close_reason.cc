#include "transport/close_reason.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace hq::transport {
namespace {

// RFC 9000 section 20.1, in code order.
constexpr std::array<std::string_view, 0x11> kTransportErrorNames = {
    "NO_ERROR",
    "INTERNAL_ERROR",
    "CONNECTION_REFUSED",
    "FLOW_CONTROL_ERROR",
    "STREAM_LIMIT_ERROR",
    "STREAM_STATE_ERROR",
    "FINAL_SIZE_ERROR",
    "FRAME_ENCODING_ERROR",
    "TRANSPORT_PARAMETER_ERROR",
    "CONNECTION_ID_LIMIT_ERROR",
    "PROTOCOL_VIOLATION",
    "INVALID_TOKEN",
    "APPLICATION_ERROR",
    "CRYPTO_BUFFER_EXCEEDED",
    "KEY_UPDATE_ERROR",
    "AEAD_LIMIT_REACHED",
    "NO_VIABLE_PATH",
};

constexpr std::uint64_t kUnchosenEnding = 1;

std::string hex(std::uint64_t value, int min_digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llx", min_digits, static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

std::string transport_error_name(std::uint64_t code) {
  if (code < kTransportErrorNames.size()) return std::string(kTransportErrorNames[code]);
  if (code >= 0x100 && code <= 0x1ff) return "Code::crypto(" + hex(code - 0x100, 2) + ")";
  return "Code(" + hex(code, 1) + ")";
}

CloseReason close_reason_of(const quic::ConnectionError& error) {
  using Kind = quic::ConnectionError::Kind;
  switch (error.kind) {
    case Kind::ApplicationClosed:
      return {error.code, decode_utf8_lossy(error.reason)};
    case Kind::ConnectionClosed:
      if (error.reason.empty()) {
        return {error.code, "connection closed (" + transport_error_name(error.code) + ")"};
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
    case Kind::TransportError: {
      // Our own detection: the code's name, then what the engine found.
      std::string text = transport_error_name(error.code);
      if (!error.reason.empty()) text += ": " + decode_utf8_lossy(error.reason);
      return {kUnchosenEnding, std::move(text)};
    }
    case Kind::CidsExhausted:
      return {kUnchosenEnding, "CIDs exhausted"};
  }
  return {kUnchosenEnding, "closed"};
}

}  // namespace hq::transport

// The close code and reason text a connection-closed event reports for each
// way a connection can end.
#pragma once

#include <cstdint>
#include <string>

#include "quic/connection_error.h"

namespace hq::transport {

struct CloseReason {
  std::uint64_t code = 0;
  std::string reason;

  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// Code 1 marks every ending neither application chose.
CloseReason close_reason_of(const quic::ConnectionError& error);

// A transport error code's name: the RFC 9000 name for 0x00..0x10,
// "Code::crypto(xx)" for a TLS alert 0x100..0x1ff, otherwise "Code(x)", in
// lower-case hex.
std::string transport_error_name(std::uint64_t code);

}  // namespace hq::transport

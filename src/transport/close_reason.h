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

// Code 1 marks every ending neither application chose. A transport close
// without a reason reads "connection closed (NAME)" with the engine's
// transport error name (RFC 9000 names, "Code::crypto(xx)", "Code(x)").
CloseReason close_reason_of(const quic::ConnectionError& error);

}  // namespace hq::transport

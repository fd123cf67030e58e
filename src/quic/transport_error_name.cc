#include "quic/transport_error_name.h"

#include <cstdio>

namespace hq::quic {

std::string transport_error_name(std::uint64_t code) {
  static const char* const kNames[] = {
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
  char buf[48];
  if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) {
    std::snprintf(buf, sizeof buf, "Code::crypto(%02x)", static_cast<unsigned>(code - 0x100));
  } else {
    std::snprintf(buf, sizeof buf, "Code(%llx)", static_cast<unsigned long long>(code));
  }
  return buf;
}

}  // namespace hq::quic

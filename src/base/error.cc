#include "base/error.h"

namespace hq {

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::InvalidKey:
      return "invalid Ed25519 seed or PKCS#8 DER key: " + detail_;
    case ErrorKind::InvalidSpki:
      return "invalid RFC 8410 Ed25519 SPKI DER: " + detail_;
    case ErrorKind::TlsConfig:
      return "TLS configuration error: " + detail_;
    case ErrorKind::Endpoint:
      return "QUIC I/O or endpoint error: " + detail_;
    case ErrorKind::Connect:
      return "QUIC connect error: " + detail_;
    case ErrorKind::Connection:
      return "QUIC connection error: " + detail_;
    case ErrorKind::MissingPeerIdentity:
      return "missing verified peer RPK identity";
    case ErrorKind::DatagramsUnavailable:
      return "RFC 9221 datagrams are disabled or unsupported by peer";
    case ErrorKind::DatagramTooLarge:
      return "RFC 9221 datagram payload (" + std::to_string(size_) + " bytes) exceeds max_datagram_size (" +
             std::to_string(max_) + " bytes)";
  }
  return detail_;
}

}  // namespace hq

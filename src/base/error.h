// The one error type of the library. Every failure inside the library is an
// Error; its text form is what reaches the host's last-error slot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace hq {

enum class ErrorKind {
  InvalidKey,
  InvalidSpki,
  TlsConfig,
  Endpoint,
  Connect,
  Connection,
  MissingPeerIdentity,
  DatagramsUnavailable,
  DatagramTooLarge,
};

class Error {
 public:
  static Error invalid_key(std::string detail) { return Error(ErrorKind::InvalidKey, std::move(detail)); }
  static Error invalid_spki(std::string detail) { return Error(ErrorKind::InvalidSpki, std::move(detail)); }
  static Error tls_config(std::string detail) { return Error(ErrorKind::TlsConfig, std::move(detail)); }
  static Error endpoint(std::string detail) { return Error(ErrorKind::Endpoint, std::move(detail)); }
  static Error connect(std::string detail) { return Error(ErrorKind::Connect, std::move(detail)); }
  static Error connection(std::string detail) { return Error(ErrorKind::Connection, std::move(detail)); }
  static Error missing_peer_identity() { return Error(ErrorKind::MissingPeerIdentity, {}); }
  static Error datagrams_unavailable() { return Error(ErrorKind::DatagramsUnavailable, {}); }
  static Error datagram_too_large(std::uint64_t size, std::uint64_t max) {
    Error e(ErrorKind::DatagramTooLarge, {});
    e.size_ = size;
    e.max_ = max;
    return e;
  }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // The fixed text of the kind with the detail inserted.
  std::string text() const;

 private:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace hq

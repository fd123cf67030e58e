// State shared by the portable part of UdpSocket (udp_socket.cc) and the
// platform part chosen by the build (udp_socket_linux.cc or
// udp_socket_fallback.cc). Private to the socket layer.
#pragma once

#include "quic/udp_socket.h"

#include <asio/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

namespace hq::quic {

// How far send() got into a train when the socket buffer filled up, so the
// next call can resume after the datagrams already sent.
class PartialTrain {
 public:
  void remember(const TxTrain& train, std::size_t bytes_sent) {
    train_ = train;
    bytes_sent_ = bytes_sent;
  }
  void forget() { bytes_sent_ = 0; }

  // Bytes of `first` already sent, if it is the remembered train; forgets
  // the progress either way.
  std::size_t take_resume_offset(const TxTrain& first) {
    std::size_t offset = 0;
    if (bytes_sent_ != 0 && first.data == train_.data && first.len == train_.len &&
        first.segment_size == train_.segment_size && first.to == train_.to) {
      offset = bytes_sent_;
    }
    bytes_sent_ = 0;
    return offset;
  }

 private:
  TxTrain train_;
  std::size_t bytes_sent_ = 0;
};

// asio reports system errors in a category of its own that knows no
// std::errc equivalents; the socket layer hands out std::system_category().
inline std::error_code as_system_error(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// Per-platform send scratch space (message headers and the like).
struct SendScratch;

struct UdpSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor);
  ~Impl();

  asio::ip::udp::socket socket;
  bool ipv6 = false;
  bool gso = false;
  bool gro = false;
  PartialTrain partial;
  std::unique_ptr<SendScratch> scratch;
};

// The platform part of open(): don't-fragment, buffer sizes, offload
// detection and scratch allocation on a bound, non-blocking socket.
void configure_platform_socket(UdpSocket::Impl& impl, std::error_code& ec);

// GSO sends at most this many segments per message (the kernel's limit) and
// this many payload bytes (the IPv4 maximum; IPv6 allows slightly more).
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kMaxGsoBytes = 65507;

}  // namespace hq::quic

// A non-blocking UDP socket with batched receive and send. On Linux it uses
// recvmmsg/sendmmsg and UDP GRO/GSO when the kernel offers them; the plain
// fallback sends and receives one datagram per system call. All calls happen
// on the owning endpoint's strand; the socket itself is not thread-safe.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace hq::quic {

using UdpAddress = asio::ip::udp::endpoint;

// One received datagram. `data` points into the batch's storage and stays
// valid until the next receive() on that batch.
struct RxDatagram {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  UdpAddress from;
};

// Preallocated receive storage, reused for every receive() call.
class RecvBatch {
 public:
  // `slots` messages per system call, each `slot_size` bytes (a GRO slot
  // needs 65536 to hold a coalesced train).
  explicit RecvBatch(std::size_t slots = 32, std::size_t slot_size = 65536);
  ~RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Datagrams of the last receive(), GRO trains already split.
  std::span<const RxDatagram> datagrams() const { return {datagrams_.data(), count_}; }

 private:
  friend class UdpSocket;
  struct Storage;
  std::unique_ptr<Storage> storage_;
  std::vector<RxDatagram> datagrams_;
  std::size_t count_ = 0;
};

// One packet train to send: `len` bytes at `data` cut into datagrams of
// `segment_size` bytes (the last may be shorter), all to `to`. With GSO the
// whole train is one system call; otherwise it is sent datagram by datagram.
struct TxTrain {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment_size = 0;
  UdpAddress to;
};

class UdpSocket {
 public:
  // Binds a UDP socket to `local`. With `dual_stack` and an IPv6 address the
  // socket also accepts IPv4 traffic (a refusal by the system is ignored);
  // otherwise an IPv6 socket keeps the system's default. Sets don't-fragment
  // (path MTU discovery), enlarges the socket buffers and enables GRO where
  // available. Errors carry the system's code.
  static std::unique_ptr<UdpSocket> open(const asio::any_io_executor& executor, const UdpAddress& local,
                                         bool dual_stack, std::error_code& ec);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  UdpAddress local_address(std::error_code& ec) const;

  // Reads what is queued without waiting, filling `batch`. Returns the
  // number of datagrams (0 when nothing is waiting; ec stays clear then).
  std::size_t receive(RecvBatch& batch, std::error_code& ec);

  // Sends trains without waiting. Returns how many trains were sent whole;
  // it stops early when the socket buffer is full (ec = would_block) or on
  // an error. A train the system refused as too large (EMSGSIZE, an
  // oversized PMTU probe) counts as sent and is dropped.
  std::size_t send(std::span<const TxTrain> trains, std::error_code& ec);

  // Waits until the socket is readable / writable. Cancellable.
  asio::awaitable<std::error_code> wait_readable();
  asio::awaitable<std::error_code> wait_writable();

  // Cancels pending waits.
  void cancel();
  void close();

  // Whether trains of more than one datagram go out as one GSO call, and
  // the most segments one call may carry.
  bool gso_enabled() const;
  std::size_t max_segments() const;
  // For tests and benchmarks: turn GSO / GRO use off.
  void disable_offload();

 private:
  UdpSocket();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hq::quic

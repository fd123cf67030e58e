// A non-blocking UDP socket with batched receive and send. On Linux it uses
// recvmmsg/sendmmsg and UDP GRO/GSO when the kernel offers them; the plain
// fallback sends and receives one datagram per system call. All calls happen
// on the owning endpoint's strand; the socket itself is not thread-safe.
//
// Addresses: on an IPv6 socket that also carries IPv4 (dual-stack), IPv4
// peers are reported as plain IPv4 addresses, never as v4-mapped IPv6 ones,
// and send() accepts plain IPv4 destinations on such a socket.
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
  // needs 65536 to hold a coalesced train; with smaller slots the segments
  // of a train that do not fit are dropped).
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
// `segment_size` bytes (the last may be shorter), all to `to`. A
// `segment_size` of 0 means one datagram of `len` bytes. With GSO the whole
// train is one message (split at 64 segments or 65507 bytes); otherwise it is
// sent datagram by datagram, still many per system call.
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
  // available. Errors of open(), receive() and send() carry the system's
  // code in std::system_category(): compare with std::errc values
  // (std::errc::address_in_use, std::errc::operation_would_block);
  // message() is the system's text.
  static std::unique_ptr<UdpSocket> open(const asio::any_io_executor& executor, const UdpAddress& local,
                                         bool dual_stack, std::error_code& ec);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  UdpAddress local_address(std::error_code& ec) const;

  // Reads what is queued without waiting: one system call of up to the
  // batch's slot count, filling `batch`. Returns the number of datagrams
  // (0 when nothing is waiting; ec stays clear then). ICMP feedback such as
  // "connection refused" is swallowed. Call again while it returns > 0.
  std::size_t receive(RecvBatch& batch, std::error_code& ec);

  // Sends trains without waiting. Returns how many trains, from the front,
  // were sent whole.
  // - Socket buffer full: ec == std::errc::operation_would_block and
  //   trains[result] may be partly
  //   sent. The socket remembers how far; call again (after wait_writable())
  //   with that same train first (same data, len, segment_size and to) and
  //   it resumes after the datagrams already sent, so none is lost or
  //   duplicated. A call whose first train differs forgets the progress.
  // - A train the system refuses as too large (EMSGSIZE, an oversized PMTU
  //   probe) or for lack of buffers (ENOBUFS) counts as sent and is dropped.
  // - GSO refused at run time (EIO/EINVAL): GSO is turned off for this
  //   socket and the train is sent again without it.
  // - Any other error: ec is set and trains[result] was not (wholly) sent;
  //   drop it (QUIC recovers from the loss) and go on with the rest.
  std::size_t send(std::span<const TxTrain> trains, std::error_code& ec);

  // Waits until the socket is readable / writable, at once if it already is
  // (a datagram left unread still counts). Returns asio's
  // operation_aborted when cancelled.
  asio::awaitable<std::error_code> wait_readable();
  asio::awaitable<std::error_code> wait_writable();

  // Cancels pending waits.
  void cancel();
  void close();

  // Whether trains of more than one datagram go out as one GSO call, and
  // the most segments one call may carry (1 without GSO).
  bool gso_enabled() const;
  std::size_t max_segments() const;
  // Whether the kernel may hand us coalesced trains (GRO).
  bool gro_enabled() const;
  // For tests and benchmarks: turn GSO / GRO use off.
  void disable_offload();

  // For tests and benchmarks that set socket options of their own.
  asio::ip::udp::socket::native_handle_type native_handle();

  struct Impl;

 private:
  UdpSocket();
  std::unique_ptr<Impl> impl_;
};

}  // namespace hq::quic

// Linux system-call paths of UdpSocket: recvmmsg/sendmmsg batches, UDP GSO
// (UDP_SEGMENT) for sending trains and UDP GRO for receiving them coalesced.
// The cost of UDP on Linux is per system call and per packet, so both
// directions move many datagrams per call.
#include "quic/udp_socket.h"

#include "quic/udp_socket_impl.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace hq::quic {
namespace {

// Room for the UDP_GRO segment size now and ECN / packet info later.
constexpr std::size_t kControlSize = 64;
struct alignas(cmsghdr) ControlBuffer {
  unsigned char bytes[kControlSize];
};

// Buffers large enough for a few milliseconds of a fast flow; the kernel
// caps the plain options at net.core.[rw]mem_max, the FORCE ones need
// CAP_NET_ADMIN.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Errors that ICMP feedback leaves pending on a socket. The call that
// reports them consumed nothing, so it can simply be repeated.
bool is_icmp_feedback(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN;
}

void set_int_option(int fd, int level, int name, int value, std::error_code* ec = nullptr) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0 && ec != nullptr) {
    ec->assign(errno, std::system_category());
  }
}

void enlarge_buffer(int fd, int force_name, int plain_name) {
  std::error_code ec;
  set_int_option(fd, SOL_SOCKET, force_name, kSocketBufferBytes, &ec);
  if (ec) set_int_option(fd, SOL_SOCKET, plain_name, kSocketBufferBytes);
}

UdpAddress address_from(const sockaddr_storage& storage, socklen_t len) {
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
      return UdpAddress(asio::ip::address_v4(bytes), ntohs(v6.sin6_port));
    }
  }
  UdpAddress address;
  const std::size_t size = std::min<std::size_t>(len, address.capacity());
  std::memcpy(address.data(), &storage, size);
  address.resize(size);
  return address;
}

// The coalesced segment size the kernel reports for a GRO train, or 0.
std::size_t gro_segment_size(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

struct RecvBatch::Storage {
  std::size_t slot_size = 0;
  std::vector<std::uint8_t> buffer;
  std::vector<mmsghdr> messages;
  std::vector<iovec> iovecs;
  std::vector<sockaddr_storage> names;
  std::vector<ControlBuffer> controls;
};

RecvBatch::RecvBatch(std::size_t slots, std::size_t slot_size) : storage_(std::make_unique<Storage>()) {
  slots = std::max<std::size_t>(slots, 1);
  slot_size = std::max<std::size_t>(slot_size, 1);
  Storage& s = *storage_;
  s.slot_size = slot_size;
  s.buffer.resize(slots * slot_size);
  s.messages.resize(slots);
  s.iovecs.resize(slots);
  s.names.resize(slots);
  s.controls.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    s.iovecs[i] = {s.buffer.data() + i * slot_size, slot_size};
    msghdr& h = s.messages[i].msg_hdr;
    h = {};
    h.msg_name = &s.names[i];
    h.msg_iov = &s.iovecs[i];
    h.msg_iovlen = 1;
    h.msg_control = s.controls[i].bytes;
  }
  // A GRO train holds at most 64 segments; more only from unusual senders,
  // and then the list grows once.
  datagrams_.resize(slots * kMaxGsoSegments);
}

RecvBatch::~RecvBatch() = default;

struct SendScratch {
  static constexpr std::size_t kMessages = 128;
  // Which train a message belongs to and the train offset it ends at.
  struct Piece {
    std::size_t train;
    std::size_t end;
  };
  std::array<mmsghdr, kMessages> messages;
  std::array<iovec, kMessages> iovecs;
  std::array<ControlBuffer, kMessages> controls;
  std::array<sockaddr_in6, kMessages> mapped;  // v4-mapped form of IPv4 destinations
  std::array<Piece, kMessages> pieces;
};

UdpSocket::Impl::Impl(const asio::any_io_executor& executor) : socket(executor) {}
UdpSocket::Impl::~Impl() = default;

void configure_platform_socket(UdpSocket::Impl& impl, std::error_code& ec) {
  ec.clear();
  const int fd = impl.socket.native_handle();
  // Don't fragment, so path MTU probes really test the path. An IPv6
  // socket may carry IPv4 too, so it gets both (the IPv4 one may fail).
  set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  if (impl.ipv6) set_int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
  enlarge_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  enlarge_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);

  // A kernel with GSO answers the query for UDP_SEGMENT (with 0).
  int segment = 0;
  socklen_t segment_len = sizeof(segment);
  impl.gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
  std::error_code gro_ec;
  set_int_option(fd, SOL_UDP, UDP_GRO, 1, &gro_ec);
  impl.gro = !gro_ec;
  impl.scratch = std::make_unique<SendScratch>();
}

void UdpSocket::disable_offload() {
  impl_->gso = false;
  if (impl_->gro) {
    // Trains already queued still arrive coalesced; receive() splits them.
    set_int_option(impl_->socket.native_handle(), SOL_UDP, UDP_GRO, 0);
    impl_->gro = false;
  }
}

std::size_t UdpSocket::receive(RecvBatch& batch, std::error_code& ec) {
  ec.clear();
  batch.count_ = 0;
  RecvBatch::Storage& s = *batch.storage_;
  const std::size_t slots = s.messages.size();
  for (std::size_t i = 0; i < slots; ++i) {
    msghdr& h = s.messages[i].msg_hdr;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_controllen = kControlSize;
    h.msg_flags = 0;
  }

  const int fd = impl_->socket.native_handle();
  int received = -1;
  for (int feedback = 0; received < 0;) {
    received = ::recvmmsg(fd, s.messages.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (received >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    if (is_icmp_feedback(err)) {
      // A stream of ICMP errors must not keep us here; the next wake-up
      // reads on.
      if (++feedback < 8) continue;
      return 0;
    }
    ec.assign(err, std::system_category());
    return 0;
  }

  std::size_t count = 0;
  for (int i = 0; i < received; ++i) {
    msghdr& h = s.messages[i].msg_hdr;
    std::size_t len = s.messages[i].msg_len;
    std::size_t segment = gro_segment_size(h);
    if ((h.msg_flags & MSG_TRUNC) != 0) {
      // Keep the whole segments of a train that did not fit; a single
      // datagram larger than the slot is no packet of ours.
      if (segment == 0 || segment > s.slot_size) continue;
      len = (std::min(len, s.slot_size) / segment) * segment;
    }
    if (segment == 0 || segment > len) segment = std::max<std::size_t>(len, 1);
    const std::size_t pieces = len == 0 ? 1 : (len + segment - 1) / segment;
    if (count + pieces > batch.datagrams_.size()) batch.datagrams_.resize(count + pieces);

    const UdpAddress from = address_from(s.names[i], h.msg_namelen);
    const std::uint8_t* data = s.buffer.data() + static_cast<std::size_t>(i) * s.slot_size;
    std::size_t offset = 0;
    do {
      RxDatagram& d = batch.datagrams_[count++];
      d.data = data + offset;
      d.len = std::min(segment, len - offset);
      d.from = from;
      offset += segment;
    } while (offset < len);
  }
  batch.count_ = count;
  return count;
}

namespace {

// Destination of a train in the socket's own address family.
void destination_of(const UdpSocket::Impl& impl, const TxTrain& train, sockaddr_in6& mapped, msghdr& header) {
  if (impl.ipv6 && train.to.address().is_v4()) {
    mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(train.to.port());
    const auto v4 = train.to.address().to_v4().to_bytes();
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, v4.data(), 4);
    header.msg_name = &mapped;
    header.msg_namelen = sizeof(mapped);
  } else {
    // The kernel only reads the address.
    header.msg_name = const_cast<sockaddr*>(train.to.data());
    header.msg_namelen = static_cast<socklen_t>(train.to.size());
  }
}

// Fills the scratch messages from train `first`, byte `offset`, onwards;
// returns how many messages it built (at least one).
std::size_t build_messages(const UdpSocket::Impl& impl, SendScratch& s, std::span<const TxTrain> trains,
                           std::size_t first, std::size_t offset) {
  std::size_t m = 0;
  for (std::size_t t = first; t < trains.size() && m < SendScratch::kMessages; ++t, offset = 0) {
    const TxTrain& train = trains[t];
    if (offset >= train.len) continue;
    const std::size_t segment =
        (train.segment_size == 0 || train.segment_size > train.len) ? train.len : train.segment_size;
    const bool gso = impl.gso && segment <= kMaxGsoBytes;
    const std::size_t per_message =
        gso ? segment * std::min(kMaxGsoSegments, kMaxGsoBytes / segment) : segment;
    const std::size_t address_slot = m;
    while (offset < train.len && m < SendScratch::kMessages) {
      const std::size_t chunk = std::min(train.len - offset, per_message);
      iovec& iov = s.iovecs[m];
      iov.iov_base = const_cast<std::uint8_t*>(train.data + offset);
      iov.iov_len = chunk;
      msghdr& h = s.messages[m].msg_hdr;
      h = {};
      destination_of(impl, train, s.mapped[address_slot], h);
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      if (chunk > segment) {
        h.msg_control = s.controls[m].bytes;
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof(size));
      }
      offset += chunk;
      s.pieces[m] = {t, offset};
      ++m;
    }
    if (offset < train.len) break;  // out of message slots mid-train
  }
  return m;
}

}  // namespace

std::size_t UdpSocket::send(std::span<const TxTrain> trains, std::error_code& ec) {
  ec.clear();
  Impl& impl = *impl_;
  SendScratch& s = *impl.scratch;
  const int fd = impl.socket.native_handle();
  std::size_t next = 0;  // first train not yet sent whole
  std::size_t offset = trains.empty() ? 0 : impl.partial.take_resume_offset(trains.front());
  int feedback = 0;
  while (next < trains.size()) {
    if (offset >= trains[next].len) {
      ++next;
      offset = 0;
      continue;
    }
    const std::size_t built = build_messages(impl, s, trains, next, offset);
    const int sent = ::sendmmsg(fd, s.messages.data(), static_cast<unsigned>(built), 0);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        impl.partial.remember(trains[next], offset);
        ec.assign(EWOULDBLOCK, std::system_category());
        return next;
      }
      if (err == EMSGSIZE || err == ENOBUFS) {
        ++next;
        offset = 0;
        continue;
      }
      if ((err == EIO || err == EINVAL) && s.messages[0].msg_hdr.msg_controllen != 0) {
        // The device or path cannot segment for us after all.
        impl.gso = false;
        continue;
      }
      // A refusal left pending by ICMP was consumed by this call.
      if (err == ECONNREFUSED && ++feedback < 8) continue;
      ec.assign(err, std::system_category());
      return next;
    }
    for (int k = 0; k < sent; ++k) {
      const SendScratch::Piece& piece = s.pieces[k];
      if (piece.end == trains[piece.train].len) {
        next = piece.train + 1;
        offset = 0;
      } else {
        next = piece.train;
        offset = piece.end;
      }
    }
  }
  return next;
}

}  // namespace hq::quic

// Portable system-call paths of UdpSocket for systems without recvmmsg,
// sendmmsg or UDP offload: one datagram per call through asio. Correct
// everywhere, slower where the per-call cost dominates.
#include "quic/udp_socket.h"

#include "quic/udp_socket_impl.h"

#include <asio/buffer.hpp>

#include <algorithm>

namespace hq::quic {
namespace {

constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

bool is_icmp_feedback(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

UdpAddress unmapped(const UdpAddress& address) {
  if (address.address().is_v6() && address.address().to_v6().is_v4_mapped()) {
    return UdpAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, address.address().to_v6()),
                      address.port());
  }
  return address;
}

}  // namespace

struct RecvBatch::Storage {
  std::size_t slot_size = 0;
  std::vector<std::uint8_t> buffer;
};

RecvBatch::RecvBatch(std::size_t slots, std::size_t slot_size) : storage_(std::make_unique<Storage>()) {
  slots = std::max<std::size_t>(slots, 1);
  storage_->slot_size = std::max<std::size_t>(slot_size, 1);
  storage_->buffer.resize(slots * storage_->slot_size);
  datagrams_.resize(slots);
}

RecvBatch::~RecvBatch() = default;

struct SendScratch {};

UdpSocket::Impl::Impl(const asio::any_io_executor& executor) : socket(executor) {}
UdpSocket::Impl::~Impl() = default;

void configure_platform_socket(UdpSocket::Impl& impl, std::error_code& ec) {
  ec.clear();
  std::error_code ignored;
  impl.socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  impl.socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  // TODO: don't-fragment (IP_DONTFRAGMENT on Windows) so path MTU probes
  // are honest; without it they may pass fragmented.
  impl.gso = false;
  impl.gro = false;
}

void UdpSocket::disable_offload() {}

std::size_t UdpSocket::receive(RecvBatch& batch, std::error_code& ec) {
  ec.clear();
  batch.count_ = 0;
  RecvBatch::Storage& s = *batch.storage_;
  const std::size_t slots = batch.datagrams_.size();
  int feedback = 0;
  while (batch.count_ < slots) {
    std::uint8_t* slot = s.buffer.data() + batch.count_ * s.slot_size;
    UdpAddress from;
    std::error_code rc;
    const std::size_t len = impl_->socket.receive_from(asio::buffer(slot, s.slot_size), from, 0, rc);
    if (rc == asio::error::would_block || rc == asio::error::try_again) break;
    if (rc == asio::error::interrupted) continue;
    if (rc == asio::error::message_size) continue;  // larger than a slot: no packet of ours
    if (is_icmp_feedback(rc)) {
      if (++feedback < 8) continue;
      break;
    }
    if (rc) {
      if (batch.count_ == 0) ec = as_system_error(rc);
      break;
    }
    batch.datagrams_[batch.count_++] = RxDatagram{slot, len, unmapped(from)};
  }
  return batch.count_;
}

std::size_t UdpSocket::send(std::span<const TxTrain> trains, std::error_code& ec) {
  ec.clear();
  Impl& impl = *impl_;
  std::size_t next = 0;
  std::size_t offset = trains.empty() ? 0 : impl.partial.take_resume_offset(trains.front());
  int feedback = 0;
  for (; next < trains.size(); ++next, offset = 0) {
    const TxTrain& train = trains[next];
    const std::size_t segment =
        (train.segment_size == 0 || train.segment_size > train.len) ? train.len : train.segment_size;
    UdpAddress to = train.to;
    if (impl.ipv6 && to.address().is_v4()) {
      to = UdpAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    while (offset < train.len) {
      const std::size_t chunk = std::min(segment, train.len - offset);
      std::error_code rc;
      impl.socket.send_to(asio::buffer(train.data + offset, chunk), to, 0, rc);
      if (rc == asio::error::would_block || rc == asio::error::try_again) {
        impl.partial.remember(train, offset);
        ec = as_system_error(asio::error::would_block);
        return next;
      }
      if (rc == asio::error::interrupted) continue;
      if (rc == asio::error::message_size || rc == asio::error::no_buffer_space) break;  // dropped
      if (rc == asio::error::connection_refused && ++feedback < 8) continue;
      if (rc) {
        ec = as_system_error(rc);
        return next;
      }
      offset += chunk;
    }
  }
  return next;
}

}  // namespace hq::quic

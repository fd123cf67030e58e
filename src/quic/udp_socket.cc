// The portable part of UdpSocket: creating and binding the socket, waits,
// and queries. The system-call paths live in the platform file.
#include "quic/udp_socket.h"

#include "quic/udp_socket_impl.h"

#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace hq::quic {

UdpSocket::UdpSocket() = default;
UdpSocket::~UdpSocket() = default;

std::unique_ptr<UdpSocket> UdpSocket::open(const asio::any_io_executor& executor, const UdpAddress& local,
                                           bool dual_stack, std::error_code& ec) {
  ec.clear();
  std::unique_ptr<UdpSocket> self(new UdpSocket());
  self->impl_ = std::make_unique<Impl>(executor);
  Impl& impl = *self->impl_;
  impl.ipv6 = local.address().is_v6();

  impl.socket.open(local.protocol(), ec);
  if (!ec && impl.ipv6 && dual_stack) {
    // Some systems refuse dual-stack sockets; IPv6 alone still works then.
    std::error_code ignored;
    impl.socket.set_option(asio::ip::v6_only(false), ignored);
  }
  if (!ec) impl.socket.bind(local, ec);
  if (!ec) impl.socket.non_blocking(true, ec);
  if (!ec) configure_platform_socket(impl, ec);
  if (ec) {
    ec = as_system_error(ec);
    return nullptr;
  }
  return self;
}

UdpAddress UdpSocket::local_address(std::error_code& ec) const { return impl_->socket.local_endpoint(ec); }

asio::awaitable<std::error_code> UdpSocket::wait_readable() {
  std::error_code ec;
  co_await impl_->socket.async_wait(asio::socket_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::error_code> UdpSocket::wait_writable() {
  std::error_code ec;
  co_await impl_->socket.async_wait(asio::socket_base::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

void UdpSocket::cancel() {
  std::error_code ignored;
  impl_->socket.cancel(ignored);
}

void UdpSocket::close() {
  std::error_code ignored;
  impl_->socket.close(ignored);
  impl_->partial.forget();
}

bool UdpSocket::gso_enabled() const { return impl_->gso; }
std::size_t UdpSocket::max_segments() const { return impl_->gso ? kMaxGsoSegments : 1; }
bool UdpSocket::gro_enabled() const { return impl_->gro; }

asio::ip::udp::socket::native_handle_type UdpSocket::native_handle() { return impl_->socket.native_handle(); }

}  // namespace hq::quic

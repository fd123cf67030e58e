// Receiving datagrams: the queue the recv_datagram callback fills, read on
// the strand.
#include "quic/connection.h"
#include "quic/endpoint.h"

namespace hq::quic {

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  auto self = shared_from_this();
  for (;;) {
    // Datagrams that arrived before the end are still delivered.
    if (auto datagram = dgrams_.in.pop()) co_return std::move(*datagram);
    if (terminal_) co_return *terminal_;
    co_await dgrams_.waiter.wait();
  }
}

void Connection::report_datagram_backlog() {
  if (endpoint_) endpoint_->reader_fell_behind(shared_from_this());
}

}  // namespace hq::quic

// Receiving datagrams: the queue the recv_datagram callback fills, read on
// the strand.
#include "quic/connection.h"

namespace hq::quic {

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::read_datagram() {
  auto self = shared_from_this();
  for (;;) {
    // Datagrams that arrived before the end are still delivered.
    if (auto datagram = dgram_in_.pop()) co_return std::move(*datagram);
    if (terminal_) co_return *terminal_;
    co_await dgram_waiter_.wait();
  }
}

}  // namespace hq::quic

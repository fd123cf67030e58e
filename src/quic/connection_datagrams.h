// A connection's datagrams both ways. Host threads push into `out` under
// the lock; the write loop takes them out a write's worth at a time into
// `sending` (strand only), so that it does not contend with the host per
// datagram, and hands the sent ones' buffers back with its next take.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/connection_error.h"
#include "quic/datagram_queue.h"
#include "quic/strand_waiter.h"

namespace hq::quic {

struct DatagramCounts {
  std::uint64_t received = 0;
  std::uint64_t dropped_unread = 0;  // oldest ones pushed out of the full receive buffer
};

struct ConnectionDatagrams {
  explicit ConnectionDatagrams(const asio::any_io_executor& strand) : waiter(strand) {}

  // Sending.
  mutable std::mutex mutex;
  DatagramQueue out{1048576};
  std::vector<std::vector<std::uint8_t>> sending;
  std::size_t sent = 0;                       // how many of `sending` are done with
  std::optional<ConnectionError> terminal;    // copy of the connection's end for host threads
  std::atomic<std::int64_t> max_size{-1};     // the largest payload now; -1: none can be sent
  std::atomic<bool> host_wake_posted{false};  // a host's push has the strand's write on its way

  // Receiving.
  DatagramQueue in{65536};
  DatagramCounts counts;
  StrandWaiter waiter;
};

}  // namespace hq::quic

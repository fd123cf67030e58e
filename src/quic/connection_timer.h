// The one timer of a connection: when it is set for, and what the driver
// must know before it handles an expiry at once instead of arming it.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>

namespace hq::quic {

struct ConnectionTimer {
  explicit ConnectionTimer(const asio::any_io_executor& strand) : wait(strand) {}

  asio::steady_timer wait;
  // The expiry the pending wait is for; UINT64_MAX when none is pending.
  ngtcp2_tstamp armed_for = UINT64_MAX;
  // A handshake's write left the arming until its flight is out.
  bool after_flush = false;
  // The driver is handling a due expiry itself; arming now must not recurse.
  bool expiring_inline = false;
  // Inside ngtcp2_conn_read_pkt, whose callbacks may move a deadline: an
  // expiry must not be handled from there.
  bool reading_packet = false;

  // Marks a packet read for as long as it lives.
  class PacketRead {
   public:
    explicit PacketRead(ConnectionTimer& t) : t_(t) { t_.reading_packet = true; }
    ~PacketRead() { t_.reading_packet = false; }
    PacketRead(const PacketRead&) = delete;
    PacketRead& operator=(const PacketRead&) = delete;

   private:
    ConnectionTimer& t_;
  };
};

}  // namespace hq::quic

// When a connection on an io_context last moved its handshake on: sent a
// flight or read the peer's. The peer's answer then follows after its own
// cryptography, a millisecond or so, and the thread running the io_context
// may stay awake for it instead of paying a wake-up on every flight of
// every handshake (the handshakes figure of bench/bench_ab.sh shows it).
// The engine records it; a scheduler reads it to decide how long to spin.
#pragma once

#include <asio/execution_context.hpp>

#include <atomic>

#include "quic/clock.h"

namespace hq::quic {

class HandshakeActivity final : public asio::execution_context::service {
 public:
  using key_type = HandshakeActivity;
  static asio::execution_context::id id;

  explicit HandshakeActivity(asio::execution_context& context) : service(context) {}

  // Records the moment; connections call it on their endpoint's strand.
  void note_step() noexcept {
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The last step; the epoch when there was none.
  Clock::time_point last_step() const noexcept {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  void shutdown() override {}

  std::atomic<Clock::rep> last_{0};
};

// The record of the connections whose endpoints run on `context`.
inline HandshakeActivity& handshake_activity(asio::execution_context& context) {
  return asio::use_service<HandshakeActivity>(context);
}

}  // namespace hq::quic

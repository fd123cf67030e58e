// A wake-up for coroutines of the engine, used only on the endpoint's
// strand: notify() completes the pending waits (or makes the next one return
// at once). A waiting coroutine is parked as a plain completion handler and
// resumed through a post to its strand, so a wake-up costs neither a timer
// nor the reactor's lock; the wait is cancellable through asio's
// per-operation cancellation.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "async/pending_wait.h"
#include "async/wait_list.h"

namespace hq::quic {

class StrandWaiter {
 public:
  explicit StrandWaiter(const asio::any_io_executor&) {}
  ~StrandWaiter() { release_all(asio::error::operation_aborted); }
  StrandWaiter(const StrandWaiter&) = delete;
  StrandWaiter& operator=(const StrandWaiter&) = delete;

  // Wakes the current waiters, or makes the next wait() return at once.
  void notify() {
    notified_ = true;
    release_all({});
  }

  // Returns after notify(), or spuriously: callers re-check their
  // condition in a loop. Throws asio::system_error(operation_aborted) when
  // the awaiting operation itself was cancelled (or the waiter went away).
  // Several coroutines may wait at once; notify() wakes them all.
  asio::awaitable<void> wait() {
    if (notified_) {
      notified_ = false;
      co_return;
    }
    asio::error_code ec;
    co_await async::detail::async_park(Park{this}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw asio::system_error(asio::error::operation_aborted);
    notified_ = false;
  }

 private:
  // Installed in a parked wait's cancellation slot. The wait stays allocated
  // until its completion runs, which clears the slot first; `linked` tells
  // whether the waiter still holds it.
  struct Cancel {
    StrandWaiter* owner;
    async::detail::PendingWait* wait;
    void operator()(asio::cancellation_type_t type) const {
      if (type == asio::cancellation_type::none || !wait->linked) return;
      owner->waiters_.erase(*wait);
      if (async::detail::cancelling_race_losers)
        wait->vanish();
      else
        wait->complete(asio::error::operation_aborted);
    }
  };

  // Trivially destructible: it appears inside a co_await expression.
  struct Park {
    StrandWaiter* owner;
    void operator()(async::detail::PendingWait& wait, asio::cancellation_slot slot) const {
      owner->waiters_.push_back(wait);
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{owner, &wait});
    }
  };

  void release_all(std::error_code ec) {
    if (waiters_.empty()) return;
    async::detail::WaitList woken;
    waiters_.take_all(woken);
    woken.complete_all(ec);
  }

  async::detail::WaitList waiters_;
  bool notified_ = false;
};

}  // namespace hq::quic

// A wake-up for one coroutine of the engine, used only on the endpoint's
// strand: notify() completes a pending wait() (or the next one). Built on a
// timer that never expires by itself and is cancelled to wake, so the wait
// is cancellable through asio's per-operation cancellation as well.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace hq::quic {

class StrandWaiter {
 public:
  explicit StrandWaiter(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  // Wakes the current waiter, or makes the next wait() return at once.
  void notify() {
    notified_ = true;
    timer_.cancel();
  }

  // Returns after notify(), or spuriously: callers re-check their
  // condition in a loop. Throws asio::system_error(operation_aborted) when
  // the awaiting operation itself was cancelled. Several coroutines may wait
  // at once; notify() wakes them all.
  asio::awaitable<void> wait() {
    if (notified_) {
      notified_ = false;
      co_return;
    }
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw asio::system_error(asio::error::operation_aborted);
    notified_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace hq::quic

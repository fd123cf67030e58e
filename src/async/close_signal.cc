#include "async/close_signal.h"

#include "async/wait_list.h"

#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>

namespace hq::async {

namespace detail {

struct SignalState : WaitableState {
  std::atomic<bool> value{false};
  std::atomic<bool> sender_gone{false};

  bool settled() const {
    return value.load(std::memory_order_acquire) || sender_gone.load(std::memory_order_acquire);
  }

  void settle(std::atomic<bool>& flag) {
    WaitList woken;
    {
      std::lock_guard lock(mutex);
      if (flag.load(std::memory_order_relaxed)) return;
      flag.store(true, std::memory_order_release);
      waiters.take_all(woken);
    }
    woken.complete_all({});
  }
};

namespace {

asio::awaitable<SignalChange> wait_for_change(std::shared_ptr<SignalState> state) {
  if (!state->settled()) {
    SignalState* raw = state.get();
    co_await async_wait_until(
        state, [raw] { return raw->settled(); }, 0, asio::use_awaitable);
  }
  co_return SignalChange{state->value.load(std::memory_order_acquire),
                         state->sender_gone.load(std::memory_order_acquire)};
}

}  // namespace

}  // namespace detail

bool CloseSubscription::value() const { return state_->value.load(std::memory_order_acquire); }

bool CloseSubscription::sender_gone() const { return state_->sender_gone.load(std::memory_order_acquire); }

asio::awaitable<SignalChange> CloseSubscription::changed() const { return detail::wait_for_change(state_); }

CloseSignal::CloseSignal() : state_(std::make_shared<detail::SignalState>()) {}

CloseSignal::~CloseSignal() { release(); }

CloseSignal& CloseSignal::operator=(CloseSignal&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CloseSignal::release() {
  if (state_ != nullptr) state_->settle(state_->sender_gone);
}

void CloseSignal::set() {
  assert(state_ != nullptr && "set() on a moved-from CloseSignal");
  if (state_->value.load(std::memory_order_acquire)) return;
  state_->settle(state_->value);
}

bool CloseSignal::value() const { return state_->value.load(std::memory_order_acquire); }

CloseSubscription CloseSignal::subscribe() const { return CloseSubscription(state_); }

}  // namespace hq::async

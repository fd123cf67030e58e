#include "async/task_notifier.h"

#include "async/wait_list.h"

#include <asio/use_awaitable.hpp>

#include <atomic>

namespace hq::async {

namespace detail {

struct NotifierState : WaitableState {
  // Counts notify_all() calls; a ticket remembers the count it was taken at.
  std::atomic<std::uint64_t> generation{0};

  bool notified_since(std::uint64_t ticket) const {
    return generation.load(std::memory_order_seq_cst) != ticket;
  }

  void notify_all() {
    // Either this sees the waiter registered, or the waiter (which registers
    // before it reads the generation) sees the new generation: both sides
    // use sequentially consistent operations.
    generation.fetch_add(1, std::memory_order_seq_cst);
    if (waiters.size() == 0) return;
    WaitList woken;
    {
      std::lock_guard lock(mutex);
      const std::uint64_t now = generation.load(std::memory_order_relaxed);
      // A ticket prepared after the increment has not been notified yet.
      waiters.take_unless([now](const PendingWait& wait) { return wait.tag == now; }, woken);
    }
    woken.complete_all({});
  }
};

namespace {

asio::awaitable<void> wait_for_notify(std::shared_ptr<NotifierState> state, std::uint64_t ticket) {
  if (state->notified_since(ticket)) co_return;
  NotifierState* raw = state.get();
  co_await async_wait_until(
      state, [raw, ticket] { return raw->notified_since(ticket); }, ticket, asio::use_awaitable);
}

}  // namespace

}  // namespace detail

bool TaskNotifier::Ticket::notified() const { return state_->notified_since(generation_); }

asio::awaitable<void> TaskNotifier::Ticket::wait() const {
  return detail::wait_for_notify(state_, generation_);
}

TaskNotifier::TaskNotifier() : state_(std::make_shared<detail::NotifierState>()) {}

TaskNotifier::~TaskNotifier() { state_->notify_all(); }

TaskNotifier::Ticket TaskNotifier::prepare() const {
  return Ticket(state_, state_->generation.load(std::memory_order_seq_cst));
}

void TaskNotifier::notify_all() { state_->notify_all(); }

}  // namespace hq::async

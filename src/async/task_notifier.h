// TaskNotifier: wakes every task that waits for "something changed".
//
// A waiter takes a ticket *before* it checks its condition and waits on the
// ticket after; a notify_all() that comes in between completes the wait at
// once, so no wake-up is lost:
//
//   auto ticket = notifier.prepare();
//   if (!condition()) co_await ticket.wait();
//
// notify_all() may be called from any thread; a waiter resumes on its own
// executor. A ticket registers nothing until it waits, so dropping it costs
// nothing; a wait cancelled through its slot unregisters itself.
//
// Lifetime: tickets share the state, so they may outlive the notifier.
// Destroying the notifier wakes its waiters (they recheck and find nothing
// changed, or find their owner gone).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace hq::async {

namespace detail {
struct NotifierState;
}

class TaskNotifier {
 public:
  class Ticket {
   public:
    // True once notify_all() has been called since the ticket was prepared.
    bool notified() const;

    // Completes when notify_all() has been called since prepare(), at once if
    // that already happened. Cancellable (operation_aborted). The returned
    // awaitable owns what it needs; the ticket may go away meanwhile.
    asio::awaitable<void> wait() const;

   private:
    friend class TaskNotifier;
    Ticket(std::shared_ptr<detail::NotifierState> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}

    std::shared_ptr<detail::NotifierState> state_;
    std::uint64_t generation_;
  };

  TaskNotifier();
  ~TaskNotifier();
  TaskNotifier(const TaskNotifier&) = delete;
  TaskNotifier& operator=(const TaskNotifier&) = delete;

  // Registers interest: a later notify_all() completes the ticket's wait.
  Ticket prepare() const;

  // Wakes every task waiting on a ticket prepared before this call. Without
  // waiters it costs two atomic operations and takes no lock.
  void notify_all();

 private:
  std::shared_ptr<detail::NotifierState> state_;
};

}  // namespace hq::async

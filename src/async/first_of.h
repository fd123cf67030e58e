// first_of: wait for the first of several waits, cancel the rest.
//
//   auto done = co_await first_of(BranchOrder::Random,
//                                 signal.changed(), notifier_ticket.wait());
//   switch (done.index()) { case 0: ...std::get<0>(done)...; case 1: ... }
//
// Runs every branch concurrently on the caller's executor, which must be a
// strand (or otherwise run one handler at a time): the bookkeeping relies on
// that instead of a lock. The first branch to finish, with a value or an
// exception, wins. The others are cancelled (terminal cancellation through
// their slots) and first_of returns only after every one of them has
// unwound. A loser parked in a wait of this layer is not resumed to throw
// operation_aborted: its coroutine stack is destroyed, which runs the same
// destructors far more cheaply. The result is a variant whose index is the winning branch (void
// branches give std::monostate); a winning exception is rethrown.
//
// Order: branches are started one after the other, and one that finishes
// without suspending decides the race before the next is even started, so
// among branches that are already ready the earliest started wins and the
// later ones never run (nothing of theirs is consumed). BranchOrder::Fixed
// starts them in argument order: the first ready argument has priority.
// BranchOrder::Random starts them in a fresh random order on each call: no
// branch has priority, and a ready one is picked at random.
//
// A branch that has to wait is cancelled as soon as the race is decided, so
// a receive of this layer's queue that woke up meanwhile sees the
// cancellation and leaves its item queued. A branch that consumes something
// without looking at cancellation (a socket read, say) may still complete
// after losing; its result is then dropped.
//
// Cancelling first_of itself forwards the cancellation to every branch still
// running; it then ends like any race, usually with operation_aborted.
#pragma once

#include "async/pending_wait.h"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace hq::async {

enum class BranchOrder {
  Fixed,   // start in argument order; the first ready branch wins
  Random,  // start in a new random order each time
};

template <typename T>
using BranchResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Fills `launch` with 0..n-1, shuffled for BranchOrder::Random.
void choose_launch_order(BranchOrder order, std::span<std::size_t> launch);

template <typename... T>
class Race {
 public:
  static constexpr std::size_t kBranches = sizeof...(T);
  using Result = std::variant<BranchResult<T>...>;

  bool decided() const { return winner_.has_value(); }

  template <std::size_t I, typename V>
  void win_with_value(V&& value) {
    if (decided()) return;
    winner_ = I;
    finished_[I] = true;
    result_.emplace(std::in_place_index<I>, std::forward<V>(value));
    cancel_losers();
  }

  void win_with_error(std::size_t branch, std::exception_ptr error) {
    if (decided()) return;
    winner_ = branch;
    finished_[branch] = true;
    error_ = std::move(error);
    cancel_losers();
  }

  // The branch's coroutine has returned; nothing of it can be cancelled any more.
  void mark_finished(std::size_t branch) { finished_[branch] = true; }

  // The branch's coroutine is gone, finished or dropped; the last one
  // resumes the caller, or drops it when this race itself lost one.
  void branch_ended() {
    if (--running_ != 0 || caller_ == nullptr) return;
    PendingWait* caller = std::exchange(caller_, nullptr);
    if (lost_)
      caller->vanish();
    else
      caller->complete({});
  }

  void cancel_running(asio::cancellation_type_t type) {
    // Cancelled as a loser of an enclosing race before this one was decided.
    if (cancelling_race_losers && !decided()) lost_ = true;
    for (std::size_t i = 0; i < kBranches; ++i)
      if (!finished_[i]) signals_[i].emit(type);
  }

  void cancel_losers() {
    const RaceLossScope losing;
    cancel_running(asio::cancellation_type::terminal);
  }

  asio::cancellation_slot slot(std::size_t branch) { return signals_[branch].slot(); }

  // Parks the caller until every branch has ended.
  void park_caller(PendingWait& caller) {
    if (running_ == 0)
      caller.complete({});
    else
      caller_ = &caller;
  }

  Result take_result() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  std::array<asio::cancellation_signal, kBranches> signals_;
  std::array<bool, kBranches> finished_{};
  std::size_t running_ = kBranches;
  PendingWait* caller_ = nullptr;
  std::optional<std::size_t> winner_;
  // This race runs inside a branch that lost an enclosing race: it ends
  // without resuming its caller.
  bool lost_ = false;
  std::optional<Result> result_;
  std::exception_ptr error_;
};

// Tells the race that a branch is gone, however its coroutine ends: by
// returning, or by being destroyed unresumed after losing.
template <typename... T>
struct BranchGone {
  explicit BranchGone(std::shared_ptr<Race<T...>> r) : race(std::move(r)) {}
  BranchGone(const BranchGone&) = delete;
  BranchGone& operator=(const BranchGone&) = delete;
  ~BranchGone() { race->branch_ended(); }

 private:
  std::shared_ptr<Race<T...>> race;
};

template <std::size_t I, typename T, typename... All>
asio::awaitable<void> run_branch(std::shared_ptr<Race<All...>> race, asio::awaitable<T> branch) {
  const BranchGone<All...> gone{race};
  if (race->decided()) co_return;  // an earlier branch won while starting
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      race->template win_with_value<I>(std::monostate{});
    } else {
      T value = co_await std::move(branch);
      race->template win_with_value<I>(std::move(value));
    }
  } catch (...) {
    race->win_with_error(I, std::current_exception());
  }
  race->mark_finished(I);
}

// run_branch catches everything and reports its end through BranchGone.
struct BranchCompleted {
  void operator()(std::exception_ptr) const {}
};

// Forwards a cancellation of first_of to the branches still running. Holds
// a plain pointer: the slot is cleared before the caller, which owns the
// race, resumes.
template <typename... T>
struct ForwardCancellation {
  explicit ForwardCancellation(Race<T...>* r) : race(r) {}  // clang 14 has no parenthesised aggregate init
  Race<T...>* race;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) race->cancel_running(type);
  }
};

// Trivially destructible on purpose: g++ 12 coroutine bug, see docs/compiler-notes.md.
template <typename... T>
struct ParkCaller {
  Race<T...>* race;
  void operator()(PendingWait& caller, asio::cancellation_slot slot) const {
    if (slot.is_connected()) slot.template emplace<ForwardCancellation<T...>>(race);
    race->park_caller(caller);
  }
};

template <typename... T, std::size_t... I>
std::array<asio::awaitable<void>, sizeof...(T)> make_runners(const std::shared_ptr<Race<T...>>& race,
                                                             std::index_sequence<I...>,
                                                             asio::awaitable<T>... branches) {
  return {run_branch<I, T, T...>(race, std::move(branches))...};
}

}  // namespace detail

// Ends a task parked in waits of this layer (first_of included) through its
// cancellation signal the way first_of ends a branch that lost: the task's
// stack is destroyed unresumed, running only destructors. Waits of other
// kinds see a terminal cancellation. On the task's strand.
inline void drop_parked_task(asio::cancellation_signal& signal) {
  const detail::RaceLossScope losing;
  signal.emit(asio::cancellation_type::terminal);
}

template <typename... T>
asio::awaitable<std::variant<BranchResult<T>...>> first_of(BranchOrder order,
                                                           asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1, "first_of needs at least one branch");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<T...>>();
  std::array<asio::awaitable<void>, sizeof...(T)> runners =
      detail::make_runners<T...>(race, std::index_sequence_for<T...>{}, std::move(branches)...);
  std::array<std::size_t, sizeof...(T)> launch{};
  detail::choose_launch_order(order, launch);
  for (std::size_t branch : launch)
    asio::co_spawn(executor, std::move(runners[branch]),
                   asio::bind_cancellation_slot(race->slot(branch), detail::BranchCompleted{}));
  co_await detail::async_park(detail::ParkCaller<T...>{race.get()}, asio::use_awaitable);
  co_return race->take_result();
}

}  // namespace hq::async

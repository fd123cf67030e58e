// A completion handler parked until a waker or a cancellation finishes it.
//
// asio 1.22 has no any_completion_handler, so the primitives of this layer
// park their waiters through this small type-erased holder. A waker may
// complete a wait from any thread; the handler itself always runs on its own
// associated executor (deferred, never inline), so a coroutine resumes on its
// strand no matter who woke it. Deferred rather than posted: a waker running
// on a worker thread usually finishes its handler right away, and the woken
// task then runs next on the same thread instead of waking the other one.
#pragma once

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/system_executor.hpp>

#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace hq::async::detail {

// True while first_of cancels the branches that lost a race: emitting a
// cancellation runs the waits' handlers at once, on the emitting thread. A
// wait of this layer cancelled so does not resume its coroutine with an
// error to unwind; the coroutine's stack is destroyed instead, which runs the
// same destructors without the cost of an exception through every frame.
// Any other cancellation, and other kinds of operation, behave as usual.
inline thread_local bool cancelling_race_losers = false;

class RaceLossScope {
 public:
  RaceLossScope() : outer_(cancelling_race_losers) { cancelling_race_losers = true; }
  ~RaceLossScope() { cancelling_race_losers = outer_; }
  RaceLossScope(const RaceLossScope&) = delete;
  RaceLossScope& operator=(const RaceLossScope&) = delete;

 private:
  bool outer_;
};

class PendingWait {
 public:
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

  // Defers the handler with `ec` to its executor. Called exactly once per wait
  // (or vanish() instead), from any thread, with no lock held: the wait may be
  // freed before this returns.
  void complete(std::error_code ec) { complete_(this, ec); }
  // Frees the wait and its handler on the handler's executor without calling
  // it: the waiting coroutine never resumes, its stack is destroyed.
  void vanish() { complete_(this, kVanish); }

  // Links of the owner's WaitList. Both, and `linked`, are guarded by the
  // owner's lock; `linked` tells a late cancellation that a waker already
  // took the wait out.
  PendingWait* prev = nullptr;
  PendingWait* next = nullptr;
  bool linked = false;
  // Free for the owner (the task notifier keeps the ticket's generation here).
  std::uint64_t tag = 0;

 protected:
  // Passed to the completion function in place of an error code by vanish().
  static inline const std::error_code kVanish{-1, std::generic_category()};
  using CompleteFn = void (*)(PendingWait*, std::error_code);
  explicit PendingWait(CompleteFn complete) : complete_(complete) {}
  ~PendingWait() = default;

 private:
  CompleteFn complete_;
};

template <typename Handler>
class WaitOp final : public PendingWait {
  using TrackedExecutor =
      std::decay_t<typename asio::prefer_result<asio::associated_executor_t<Handler, asio::system_executor>,
                                                asio::execution::outstanding_work_t::tracked_t>::type>;
  using HandlerAllocator = asio::associated_allocator_t<Handler>;
  // A handler that names no allocator of its own (a coroutine's does not)
  // gets asio's per-thread cache of freed blocks, as asio's own operations
  // do: a wait is parked and freed many times for every short stream.
  static constexpr bool kRecycled = std::is_same_v<HandlerAllocator, std::allocator<void>>;
  using Allocator =
      std::conditional_t<kRecycled, asio::recycling_allocator<WaitOp>,
                         typename std::allocator_traits<HandlerAllocator>::template rebind_alloc<WaitOp>>;
  using AllocatorTraits = std::allocator_traits<Allocator>;

 public:
  static Allocator allocator_for(const Handler& handler) {
    if constexpr (kRecycled)
      return Allocator();
    else
      return Allocator(asio::get_associated_allocator(handler));
  }

  static WaitOp* create(Handler&& handler) {
    Allocator allocator = allocator_for(handler);
    WaitOp* op = AllocatorTraits::allocate(allocator, 1);
    try {
      AllocatorTraits::construct(allocator, op, std::move(handler));
    } catch (...) {
      AllocatorTraits::deallocate(allocator, op, 1);
      throw;
    }
    return op;
  }

  explicit WaitOp(Handler&& handler)
      : PendingWait(&WaitOp::post_completion),
        handler_(std::move(handler)),
        // Holding tracked work keeps the executor's run() going while a task
        // waits here, as for any other pending asio operation.
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::system_executor()),
                           asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  // The slot of the waiting operation; a cancellation handler installed here
  // must not outlive the wait (finish clears it).
  asio::cancellation_slot cancellation_slot() const { return slot_; }

 private:
  // Owns the op until the posted function runs; if the executor drops the
  // function unrun (it is shutting down), the op and its handler are freed.
  struct Finisher {
    WaitOp* op;
    std::error_code ec;

    Finisher(WaitOp* o, std::error_code e) : op(o), ec(e) {}
    Finisher(Finisher&& other) noexcept : op(std::exchange(other.op, nullptr)), ec(other.ec) {}
    Finisher& operator=(Finisher&&) = delete;
    ~Finisher() {
      if (op != nullptr) op->release();
    }
    void operator()() {
      if (ec == kVanish)
        std::exchange(op, nullptr)->release();
      else
        std::exchange(op, nullptr)->finish(ec);
    }
  };

  static void post_completion(PendingWait* base, std::error_code ec) {
    auto* self = static_cast<WaitOp*>(base);
    TrackedExecutor executor = self->work_;
    asio::defer(executor, Finisher(self, ec));
  }

  // Runs on the handler's executor, where the slot is used.
  // The memory goes back before the upcall, so the handler may reuse it.
  void finish(std::error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    Allocator allocator = allocator_for(handler_);
    Handler handler(std::move(handler_));
    AllocatorTraits::destroy(allocator, this);
    AllocatorTraits::deallocate(allocator, this, 1);
    std::move(handler)(ec);
  }

  void release() {
    if (slot_.is_connected()) slot_.clear();
    Allocator allocator = allocator_for(handler_);
    AllocatorTraits::destroy(allocator, this);
    AllocatorTraits::deallocate(allocator, this, 1);
  }

  Handler handler_;
  TrackedExecutor work_;
  asio::cancellation_slot slot_;
};

// Suspends the calling operation (completion signature void(std::error_code))
// and hands its PendingWait to park(wait, slot), which either registers it
// somewhere or completes it at once.
template <typename Park, typename Token>
auto async_park(Park park, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, Park park_wait) {
        using Handler = std::decay_t<decltype(handler)>;
        WaitOp<Handler>* op = WaitOp<Handler>::create(std::move(handler));
        park_wait(static_cast<PendingWait&>(*op), op->cancellation_slot());
      },
      token, std::move(park));
}

}  // namespace hq::async::detail

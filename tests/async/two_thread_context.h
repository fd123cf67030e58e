// An io_context run by two threads, as in a runtime, plus helpers to run a
// coroutine on a strand of it and wait for its result with a deadline.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace hq::async::test_support {

using namespace std::chrono_literals;

// Generous: a deadline only decides that a test has failed.
inline constexpr std::chrono::seconds kDeadline{20};

class TwoThreadContext {
 public:
  TwoThreadContext() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TwoThreadContext() {
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  TwoThreadContext(const TwoThreadContext&) = delete;
  TwoThreadContext& operator=(const TwoThreadContext&) = delete;

  asio::any_io_executor strand() { return asio::make_strand(io_); }

  // Starts `task` on a fresh strand; the future carries its result.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(strand(), std::move(task), asio::use_future);
  }

  // Runs `task` on a fresh strand and returns its result; fails the test
  // (by throwing) when it does not end within the deadline.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::future<T> result = start(std::move(task));
    return wait(result);
  }

  template <typename T>
  static T wait(std::future<T>& result) {
    if (result.wait_for(kDeadline) != std::future_status::ready)
      throw std::runtime_error("task did not finish before the deadline");
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits on the calling coroutine's executor for `duration`.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// `task`, or std::nullopt if `limit` passes first (via asio's `||`, so the
// task sees the cancellation a losing branch gets).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(task) || sleep_for(limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

inline asio::awaitable<bool> within(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(task) || sleep_for(limit));
  co_return outcome.index() == 0;
}

// Polls `condition` from a host thread until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace hq::async::test_support

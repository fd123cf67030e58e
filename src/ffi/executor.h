// The runtime's task executor: one asio io_context run by exactly two named
// worker threads. Shutdown stops the context, waits a bounded time for the
// workers and detaches those that do not finish in time.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace hq::ffi {

inline constexpr int kWorkerThreadCount = 2;
// Every worker carries this name (18 characters). Linux keeps the first 15.
inline constexpr std::string_view kWorkerThreadName = "hq-runtime-workers";
inline constexpr std::chrono::seconds kExecutorShutdownLimit{5};

class Executor {
 public:
  // Starts the workers. Throws std::system_error when a thread can not start.
  Executor();
  // Shuts down with kExecutorShutdownLimit unless already done.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::io_context::executor_type get_executor() noexcept;

  // Tells the workers to stop, cancels every task (their frames are destroyed
  // with the io_context once no worker uses it any more) and waits at most
  // limit for the workers; later ones are left running detached. Idempotent.
  void shutdown(std::chrono::milliseconds limit);

  // The worker threads' name as the operating system reports it.
  static std::string_view os_thread_name() noexcept;

 private:
  struct Context;
  std::shared_ptr<Context> context_;
  std::vector<std::thread> workers_;
};

}  // namespace hq::ffi

// The runtime's task executor: exactly two named worker threads, each
// running an asio io_context of its own, and the registry of the tasks
// spawned on them. Shutdown cancels every task, lets the workers run until
// the tasks have unwound, and waits a bounded time for that; workers still
// busy then are detached.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdint>

namespace hq::runtime {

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

  using Strand = asio::strand<asio::io_context::executor_type>;

  // The context the next QUIC endpoint is created on, the two workers' in
  // turn; its strand, and so all its tasks, stay on that worker.
  asio::io_context& next_io_context() noexcept;
  // The plain executor, or a strand, of the next worker's context.
  asio::io_context::executor_type get_executor() noexcept;
  Strand make_strand();

  // Starts a task on a strand of this executor (one made by make_strand(),
  // or an endpoint's strand of next_io_context()). Shutdown cancels it
  // (terminal cancellation through its slot, so its waits end with
  // operation_aborted). A task that ends with an exception is counted in
  // failed_tasks(). The task never starts inside this call, even on its own
  // strand. Once shutdown has begun, returns false and drops the
  // task unstarted.
  bool spawn(const asio::any_io_executor& strand, asio::awaitable<void> task);

  // Cancels every task, lets the workers run until the tasks have unwound
  // and then, for a short linger, until no work is left (the transport's
  // close packets go out; its closing periods are cut short), and waits at
  // most limit for all that. Then the workers
  // are told to stop; those that have not finished are left running
  // detached, and what is still queued is destroyed with the io_context once
  // no worker uses it. Idempotent.
  void shutdown(std::chrono::milliseconds limit);

  std::uint64_t failed_tasks() const noexcept;

  // The worker threads' name as the operating system reports it.
  static std::string_view os_thread_name() noexcept;

 private:
  struct Context;
  std::shared_ptr<Context> context_;
  std::vector<std::thread> workers_;
};

}  // namespace hq::runtime

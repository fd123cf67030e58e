#include "ffi/executor.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace hq::ffi {

namespace {

// Linux limits a thread name to 15 bytes plus the NUL.
constexpr std::size_t kOsThreadNameMax = 15;

void name_this_thread() noexcept {
#if defined(__linux__)
  std::string name(Executor::os_thread_name());
  pthread_setname_np(pthread_self(), name.c_str());
#endif
}

}  // namespace

// Shared by the Executor and its workers so that a worker left running after
// the limit still has a valid io_context; the last one out destroys it, and
// with it every task frame still pending.
struct Executor::Context {
  asio::io_context io{kWorkerThreadCount};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{
      asio::make_work_guard(io)};
  std::mutex mutex;
  std::condition_variable worker_finished;
  int running = 0;
  std::vector<std::thread::id> finished;
};

Executor::Executor() : context_(std::make_shared<Context>()) {
  workers_.reserve(kWorkerThreadCount);
  try {
    for (int i = 0; i < kWorkerThreadCount; ++i) {
      {
        std::lock_guard lock(context_->mutex);
        ++context_->running;
      }
      try {
        workers_.emplace_back([context = context_] {
          name_this_thread();
          context->io.run();
          std::lock_guard lock(context->mutex);
          --context->running;
          context->finished.push_back(std::this_thread::get_id());
          context->worker_finished.notify_all();
        });
      } catch (...) {
        std::lock_guard lock(context_->mutex);
        --context_->running;
        throw;
      }
    }
  } catch (...) {
    shutdown(kExecutorShutdownLimit);
    throw;
  }
}

Executor::~Executor() { shutdown(kExecutorShutdownLimit); }

asio::io_context::executor_type Executor::get_executor() noexcept { return context_->io.get_executor(); }

void Executor::shutdown(std::chrono::milliseconds limit) {
  if (workers_.empty()) return;
  context_->keep_running.reset();
  context_->io.stop();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread::id> finished;
  {
    std::unique_lock lock(context_->mutex);
    // A worker can not wait for itself: when the last reference to the
    // runtime is dropped on a worker, that worker is counted out here.
    const bool on_worker = [&] {
      for (const auto& worker : workers_)
        if (worker.get_id() == std::this_thread::get_id()) return true;
      return false;
    }();
    const int must_finish = on_worker ? 1 : 0;
    context_->worker_finished.wait_until(lock, deadline, [&] { return context_->running <= must_finish; });
    finished = context_->finished;
  }
  for (auto& worker : workers_) {
    bool done = false;
    for (const auto& id : finished) done = done || id == worker.get_id();
    if (done)
      worker.join();
    else
      worker.detach();
  }
  workers_.clear();
}

std::string_view Executor::os_thread_name() noexcept {
#if defined(__linux__)
  return kWorkerThreadName.substr(0, kOsThreadNameMax);
#else
  return kWorkerThreadName;
#endif
}

}  // namespace hq::ffi

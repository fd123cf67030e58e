#include "runtime/executor.h"

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/exhausted_memory.h"
#include "quic/datagram_arrivals.h"
#include "quic/handshake_activity.h"
#include "runtime/deferred_wakes.h"
#include "runtime/event_queue.h"
#include "runtime/spin_policy.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace hq::runtime {

namespace {

// Linux limits a thread name to 15 bytes plus the NUL.
constexpr std::size_t kOsThreadNameMax = 15;

void name_this_thread() noexcept {
#if defined(__linux__)
  std::string name(Executor::os_thread_name());
  pthread_setname_np(pthread_self(), name.c_str());
#endif
}

// One spawned task's cancellation. Touched only on the task's strand.
struct TaskRecord {
  explicit TaskRecord(asio::any_io_executor on) : strand(std::move(on)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;
  bool done = false;
};

// co_spawn on the strand the caller is running on would run the task's
// first steps inline, inside the caller's locks; a task always begins in a
// handler of its own instead.
asio::awaitable<void> start_later(asio::awaitable<void> task) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(task);
}

// Whether co_spawn on `strand` from here could start the task inline. From
// any other thread it queues the start already, and a second hop would only
// put the task behind whatever was queued meanwhile.
bool could_start_inline(const asio::any_io_executor& strand) {
  const auto* known = strand.target<Executor::Strand>();
  return known == nullptr || known->running_in_this_thread();
}

// How long work is expected to follow a worker's last handler, if it
// comes soon at all; after a handshake step of one of its connections,
// long enough for the peer's answer (its cryptography takes about a
// millisecond here).
constexpr std::chrono::microseconds kSpinBeforeSleep{50};
constexpr std::chrono::microseconds kSpinAfterHandshakeStep{2000};
// The most handlers a worker runs before it wakes the host threads their
// events are for.
constexpr std::size_t kHandlersPerWake = 4;

// Runs a worker's loop until it is stopped or out of work. After its last
// handler a worker may look for new work a little longer before it sleeps
// (the next packet or request of a busy connection usually follows within
// microseconds, and waking a sleeping thread costs more than that), as
// far as the policy finds a processor to spare and spinning to pay.
void run_worker_loop(asio::io_context& loop, SpinPolicy& policy) {
  using Clock = std::chrono::steady_clock;
  const quic::HandshakeActivity& handshakes = quic::handshake_activity(loop);
  DeferredWakes wakes;
  EventQueue::WakeAheadScope wake_ahead;
  // Not while a handshake is under way here: its datagrams rarely carry
  // an event, and the wake-up's system call would delay its cryptography.
  quic::datagram_arrivals(loop).listen(
      [](const void* context) noexcept {
        const auto& activity = *static_cast<const quic::HandshakeActivity*>(context);
        if (Clock::now() - activity.last_step() > kSpinAfterHandshakeStep)
          EventQueue::wake_ahead_on_this_thread();
      },
      &handshakes);
  // Whether the runtime's and hosts' threads could outnumber the
  // processors at all; with a processor for every thread a host is best
  // woken at once, to work beside the worker.
  bool could_outnumber = true;
  // Wake-ups wait for the handler only while the threads that want a
  // processor now would outnumber them with two more: the host woken and
  // the thread the handler's packets or posts wake (the peer's worker).
  auto defer_wakes_if_crowded = [&] {
    wakes.enable(could_outnumber && policy.crowded(ProcessorDemand::now() + 2));
  };
  // Runs what is ready, waking the host threads that handlers queued
  // events for as DeferredWakes describes: urgent ones after each handler,
  // the others after a few handlers at most.
  auto run_ready = [&] {
    std::size_t ran = 0;
    for (defer_wakes_if_crowded(); loop.poll_one() != 0; defer_wakes_if_crowded()) {
      if (++ran % kHandlersPerWake == 0)
        wakes.flush();
      else
        wakes.flush_urgent();
    }
    wakes.flush();
    return ran;
  };
  while (!loop.stopped()) {
    if (run_ready() != 0) continue;
    could_outnumber = policy.oversubscribed(ProcessorDemand::threads());
    const auto idle_since = Clock::now();
    const Clock::duration window = std::max<Clock::duration>(
        kSpinBeforeSleep, handshakes.last_step() + kSpinAfterHandshakeStep - idle_since);
    const auto until = idle_since + policy.spin_for(window, ProcessorDemand::now());
    bool found = false;
    // Not loop.stopped(): it takes the loop's lock, which a host thread
    // posting work then finds taken and sleeps on; a stopped loop's
    // poll_one finds nothing, and the wait below returns at once.
    while (!found && Clock::now() < until) {
      found = run_ready() != 0;
      if (!found && policy.crowded(ProcessorDemand::now())) std::this_thread::yield();
    }
    if (!found) {
      defer_wakes_if_crowded();
      ProcessorDemand::add(-1);
      const std::size_t ran = loop.run_one();
      wakes.flush();
      ProcessorDemand::add(1);
      if (ran == 0) break;
    }
    policy.note_idle_ended(idle_since, window, Clock::now());
  }
}

// How long a worker may take to notice the stop.
constexpr std::chrono::milliseconds kStopGrace{50};
// How long the transport may go on once every task has ended: long enough
// for the closes to go out again (a busy peer's socket may have dropped the
// first) even on a loaded machine; closing periods mostly end before.
constexpr std::chrono::milliseconds kTransportLinger{300};

}  // namespace

// One worker's event loop. The executor's defaults; only the teardown of
// its services is reachable, so that both loops can be taken down in step.
struct WorkerLoop : asio::io_context {
  using asio::io_context::destroy;
  using asio::io_context::shutdown;
};

// Shared by the Executor and its workers so that a worker left running after
// the limit still has valid event loops; the last one out destroys them, and
// with them every task frame still pending.
struct Executor::Context {
  // Each worker runs a loop of its own: an endpoint and every task of it
  // stay on one thread, so handing work between them wakes no other thread.
  std::array<WorkerLoop, kWorkerThreadCount> loops;
  std::array<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>, kWorkerThreadCount>
      keep_running{asio::make_work_guard(loops[0]), asio::make_work_guard(loops[1])};
  std::atomic<unsigned> next_loop{0};
  std::mutex mutex;
  std::condition_variable worker_finished;
  int running = 0;
  std::vector<std::thread::id> finished;

  // The live tasks, by spawn number.
  std::mutex tasks_mutex;
  bool stopping = false;
  std::uint64_t next_task = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskRecord>> tasks;
  std::atomic<std::uint64_t> failed_tasks{0};

  std::condition_variable tasks_gone;

  // A pending handler of one loop may hold the last reference to an object
  // of the other (a task's frame owning an endpoint, say). Every handler of
  // both goes first, while every service still exists; then the services.
  ~Context() {
    for (auto& loop : loops) loop.shutdown();
    for (auto& loop : loops) loop.destroy();
  }

  asio::io_context& take_next_loop() {
    return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  }

  void task_ended(std::uint64_t id, bool failed) {
    if (failed) failed_tasks.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(tasks_mutex);
    tasks.erase(id);
    if (tasks.empty()) tasks_gone.notify_all();
  }

  // Asks every live task to stop; later spawns are refused.
  void cancel_tasks() {
    std::vector<std::shared_ptr<TaskRecord>> live;
    {
      std::lock_guard lock(tasks_mutex);
      stopping = true;
      for (const auto& [id, record] : tasks) live.push_back(record);
    }
    for (auto& record : live) {
      asio::post(record->strand, [record] {
        if (!record->done) record->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }
};

Executor::Executor() : context_(std::make_shared<Context>()) {
  workers_.reserve(kWorkerThreadCount);
  const unsigned processors = usable_processors();
  try {
    for (int i = 0; i < kWorkerThreadCount; ++i) {
      {
        std::lock_guard lock(context_->mutex);
        ++context_->running;
      }
      try {
        workers_.emplace_back([context = context_, i, processors] {
          name_this_thread();
          SpinPolicy policy(processors);
          ProcessorDemand::add_thread(1);
          ProcessorDemand::add(1);
          run_worker_loop(context->loops[static_cast<std::size_t>(i)], policy);
          ProcessorDemand::add(-1);
          ProcessorDemand::add_thread(-1);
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

asio::io_context& Executor::next_io_context() noexcept { return context_->take_next_loop(); }

asio::io_context::executor_type Executor::get_executor() noexcept {
  return context_->take_next_loop().get_executor();
}

Executor::Strand Executor::make_strand() { return asio::make_strand(context_->take_next_loop()); }

bool Executor::spawn(const asio::any_io_executor& strand, asio::awaitable<void> task) {
  auto record = std::make_shared<TaskRecord>(strand);
  std::uint64_t id;
  {
    std::lock_guard lock(context_->tasks_mutex);
    if (context_->stopping) return false;
    id = context_->next_task++;
    context_->tasks.emplace(id, record);
  }
  // The completion runs on the strand while the workers run, so the raw
  // context pointer is valid there; a completion destroyed unrun at shutdown
  // does not touch it.
  Context* context = context_.get();
  asio::co_spawn(
      strand, could_start_inline(strand) ? start_later(std::move(task)) : std::move(task),
      asio::bind_cancellation_slot(record->cancel.slot(), [context, id, record](std::exception_ptr error) {
        // A fault ends only its task, unless it is exhausted memory.
        base::end_process_on_exhausted_memory(error);
        record->done = true;
        context->task_ended(id, error != nullptr);
      }));
  return true;
}

std::uint64_t Executor::failed_tasks() const noexcept {
  return context_->failed_tasks.load(std::memory_order_relaxed);
}

void Executor::shutdown(std::chrono::milliseconds limit) {
  if (workers_.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reached on a worker only when that worker drops the last reference to
  // the runtime: it can wait neither for itself nor for the other worker
  // (whose run() does not return while this handler runs), so it stops at
  // once.
  bool on_worker = false;
  for (const auto& worker : workers_) on_worker = on_worker || worker.get_id() == std::this_thread::get_id();

  context_->cancel_tasks();
  // Without the guard, run() returns once the cancelled tasks have unwound
  // and nothing else is pending.
  for (auto& guard : context_->keep_running) guard.reset();
  if (!on_worker) {
    {
      std::unique_lock lock(context_->tasks_mutex);
      context_->tasks_gone.wait_until(lock, deadline, [&] { return context_->tasks.empty(); });
    }
    // What is left is the transport's own work: close packets already
    // queued go out at once, while closing periods (up to seconds for a
    // handshake in progress) are not waited for.
    const auto linger = std::min(deadline, std::chrono::steady_clock::now() + kTransportLinger);
    std::unique_lock lock(context_->mutex);
    context_->worker_finished.wait_until(lock, linger, [&] { return context_->running == 0; });
  }
  // Whatever still runs or waits after the limit is abandoned.
  for (auto& loop : context_->loops) loop.stop();
  if (!on_worker) {
    // An idle worker leaves run() as soon as it sees the stop; one still in
    // a handler has until the limit (or, past it, a moment) before it is
    // left detached.
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + kStopGrace);
    std::unique_lock lock(context_->mutex);
    context_->worker_finished.wait_until(lock, until, [&] { return context_->running == 0; });
  }

  std::vector<std::thread::id> finished;
  {
    std::lock_guard lock(context_->mutex);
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

}  // namespace hq::runtime

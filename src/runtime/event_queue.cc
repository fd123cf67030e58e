#include "runtime/event_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/brief_lock.h"
#include "base/recycled_buffers.h"
#include "runtime/deferred_wakes.h"
#include "runtime/spin_policy.h"

namespace hq::runtime {

namespace {
// The calling thread's innermost scope; a plain pointer, so that it never
// needs destroying.
thread_local EventQueue::WakeAheadScope* wake_ahead_scope = nullptr;
}  // namespace

EventQueue::WakeAheadScope::WakeAheadScope() noexcept : outer_(wake_ahead_scope) { wake_ahead_scope = this; }

EventQueue::WakeAheadScope::~WakeAheadScope() { wake_ahead_scope = outer_; }

EventQueue::EventQueue() noexcept {
  ProcessorDemand::add_thread(1);
  ProcessorDemand::add(1);
}

EventQueue::~EventQueue() {
  if (host_awake_) ProcessorDemand::add(-1);
  ProcessorDemand::add_thread(-1);
}

void EventQueue::note_host_awake(bool awake) noexcept {
  if (host_awake_ == awake) return;
  host_awake_ = awake;
  ProcessorDemand::add(awake ? 1 : -1);
}

void EventQueue::remember_feeder() const {
  WakeAheadScope* scope = wake_ahead_scope;
  if (scope != nullptr && scope->fed_.get() != sleepers_.get()) scope->fed_ = sleepers_;
}

void EventQueue::set_unwoken(std::size_t count) noexcept {
  unwoken_ = count;
  sleepers_->unwoken.store(count, std::memory_order_relaxed);
}

void EventQueue::wake_ahead_on_this_thread() noexcept {
  WakeAheadScope* scope = wake_ahead_scope;
  auto* sleepers = scope != nullptr ? static_cast<Sleepers*>(scope->fed_.get()) : nullptr;
  // A count read stale costs a wake-up ahead, or one given for nothing.
  if (sleepers == nullptr || sleepers->unwoken.load(std::memory_order_relaxed) == 0) return;
  if (DeferredWakes* deferred = DeferredWakes::current(); deferred != nullptr && deferred->enabled()) return;
  sleepers->ready.notify_all();
}

void EventQueue::push(const halvora_quic_event& event, Payload payload) {
  remember_feeder();
  auto lock = base::lock_briefly(mutex_);
  if (closed_) return;  // the payload is released with the argument
  entries_.push_back(QueuedEvent{std::move(payload), event, false});
  wake_sleepers(lock, false);
}

EventQueue::BoundedAdmission EventQueue::try_push_bounded(const halvora_quic_event& event, Payload& payload) {
  remember_feeder();
  auto lock = base::lock_briefly(mutex_);
  if (closed_) return BoundedAdmission::closed;
  if (bounded_count_ >= BOUNDED_EVENT_LIMIT) return BoundedAdmission::full;
  entries_.push_back(QueuedEvent{std::move(payload), event, true});
  ++bounded_count_;
  wake_sleepers(lock, true);
  return BoundedAdmission::queued;
}

EventQueue::Taken EventQueue::take(std::int32_t timeout_ms, halvora_quic_event* event_out,
                                   std::uint8_t* payload_buf, std::int32_t payload_cap,
                                   std::uint32_t* payload_len_out) {
  using Clock = std::chrono::steady_clock;
  const bool has_deadline = timeout_ms > 0;
  const auto deadline =
      has_deadline ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point{};

  // Declared before the lock: the delivered payload goes back to the
  // buffer cache after unlocking.
  struct Released {
    Payload payload;
    ~Released() { base::recycle_buffer(std::move(payload)); }
  } released;
  auto lock = base::lock_briefly(mutex_);
  for (;;) {
    if (!entries_.empty())
      return deliver_front(event_out, payload_buf, payload_cap, payload_len_out, released.payload);
    if (timeout_ms == 0 || closed_) return {HALVORA_QUIC_NO_EVENT, false};
    if (has_deadline && Clock::now() >= deadline) return {HALVORA_QUIC_NO_EVENT, false};
    if (waiting_++ == 0) note_host_awake(false);
    set_unwoken(unwoken_ + 1);
    // A spurious wake-up, or a wake-up whose event another waiter took,
    // simply loops with the remaining time.
    auto status = std::cv_status::no_timeout;
    if (has_deadline)
      status = events_ready_->wait_until(lock, deadline);
    else
      events_ready_->wait(lock);
    --waiting_;
    // Past a timeout it may not have been counted off as woken.
    set_unwoken(std::min(unwoken_, waiting_));
    // Whatever woke it (an event, the timeout, nothing), it runs now.
    if (waiting_ == 0) note_host_awake(true);
    if (status == std::cv_status::timeout && entries_.empty()) return {HALVORA_QUIC_NO_EVENT, false};
  }
}

void EventQueue::wake_sleepers(std::unique_lock<std::mutex>& lock, bool urgent) {
  // Sleepers count themselves under the lock. Those woken already will
  // find this entry too; notifying again would cost a system call.
  if (unwoken_ == 0) return;
  set_unwoken(0);
  // Counted awake from now: the processor it needs is wanted already.
  note_host_awake(true);
  // On a worker the wake-up waits for the handler, or the handlers that
  // are ready, to finish, which may queue more events for the same
  // wake-up.
  if (DeferredWakes* deferred = DeferredWakes::current(); deferred != nullptr && deferred->enabled()) {
    deferred->add(events_ready_, urgent);
    return;
  }
  // A sleeper woken while the lock is still held would at once wait for
  // it, and on few processors the holder is the thread it displaced.
  lock.unlock();
  events_ready_->notify_all();
}

EventQueue::Taken EventQueue::deliver_front(halvora_quic_event* event_out, std::uint8_t* payload_buf,
                                            std::int32_t payload_cap, std::uint32_t* payload_len_out,
                                            Payload& released) {
  QueuedEvent& front = entries_.front();
  const std::size_t length = front.payload.size();
  if (payload_len_out != nullptr) *payload_len_out = static_cast<std::uint32_t>(length);
  if (length > static_cast<std::size_t>(payload_cap)) return {HALVORA_QUIC_BUFFER_TOO_SMALL, false};

  const bool bounded = front.bounded;
  *event_out = front.event;
  event_out->data_len = static_cast<std::uint32_t>(length);
  if (length != 0) std::memcpy(payload_buf, front.payload.data(), length);
  released = std::move(front.payload);
  entries_.pop_front();
  if (bounded && bounded_count_ > 0) --bounded_count_;
  return {HALVORA_QUIC_EVENT_READY, bounded};
}

void EventQueue::close() {
  auto lock = base::lock_briefly(mutex_);
  closed_ = true;
  wake_sleepers(lock, true);
}

bool EventQueue::closed() {
  auto lock = base::lock_briefly(mutex_);
  return closed_;
}

std::size_t EventQueue::size() {
  auto lock = base::lock_briefly(mutex_);
  return entries_.size();
}

std::size_t EventQueue::waiting_host_threads() {
  auto lock = base::lock_briefly(mutex_);
  return waiting_;
}

std::uint64_t EventQueue::bounded_count() {
  auto lock = base::lock_briefly(mutex_);
  return bounded_count_;
}

}  // namespace hq::runtime

#include "ffi/event_queue.h"

#include <chrono>
#include <cstring>

#include "base/brief_lock.h"
#include "base/recycled_buffers.h"

namespace hq::ffi {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

halvora_quic_event make_event(std::uint32_t kind) noexcept {
  halvora_quic_event event;
  std::memset(&event, 0, sizeof event);
  event.kind = kind;
  return event;
}

void EventQueue::push(const halvora_quic_event& event, Payload payload) {
  auto lock = base::lock_briefly(mutex_);
  if (closed_) return;  // the payload is released with the argument
  entries_.push_back(QueuedEvent{std::move(payload), event, false});
  queued_.store(entries_.size(), std::memory_order_release);
  wake_sleepers();
}

EventQueue::BoundedAdmission EventQueue::try_push_bounded(const halvora_quic_event& event, Payload& payload) {
  auto lock = base::lock_briefly(mutex_);
  if (closed_) return BoundedAdmission::closed;
  if (bounded_count_ >= BOUNDED_EVENT_LIMIT) return BoundedAdmission::full;
  entries_.push_back(QueuedEvent{std::move(payload), event, true});
  queued_.store(entries_.size(), std::memory_order_release);
  ++bounded_count_;
  wake_sleepers();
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
  bool spun = false;
  auto lock = base::lock_briefly(mutex_);
  for (;;) {
    if (!entries_.empty())
      return deliver_front(event_out, payload_buf, payload_cap, payload_len_out, released.payload);
    if (timeout_ms == 0 || closed_) return {HALVORA_QUIC_NO_EVENT, false};
    if (!spun) {
      // Once per call, awake for a moment; the lock is let go meanwhile, so
      // look again at the queue and its close afterwards.
      spun = true;
      spin_for_event(lock);
      continue;
    }
    if (has_deadline && Clock::now() >= deadline) return {HALVORA_QUIC_NO_EVENT, false};
    ++waiting_;
    // A spurious wake-up, or a wake-up whose event another waiter took,
    // simply loops with the remaining time.
    auto status = std::cv_status::no_timeout;
    if (has_deadline)
      status = events_ready_.wait_until(lock, deadline);
    else
      events_ready_.wait(lock);
    --waiting_;
    if (status == std::cv_status::timeout && entries_.empty()) return {HALVORA_QUIC_NO_EVENT, false};
  }
}

void EventQueue::wake_sleepers() {
  // Called with the lock held, which every sleeper counts itself under.
  if (waiting_ != 0) events_ready_.notify_all();
}

void EventQueue::spin_for_event(std::unique_lock<std::mutex>& lock) {
  // A host that answered its last event, or sent a request, a moment ago
  // is likely in an exchange whose next message comes within a round trip:
  // waiting for it awake saves the sleep and wake-up of a condition
  // variable, ~16 us here, on every hop. So is a host whose last spin found
  // its event. A host whose events come too sparsely for that sleeps at once
  // after one spin in vain.
  constexpr std::int64_t kRecentNs = 2'000'000;
  constexpr std::int64_t kSpinNs = 200'000;
  const std::int64_t start = now_ns();
  const std::int64_t request = last_request_ns_.load(std::memory_order_relaxed);
  const std::int64_t delivery = last_delivery_ns_.load(std::memory_order_relaxed);
  const bool answered = request >= delivery && start - request <= kRecentNs;
  const bool on_a_streak = last_spin_found_.load(std::memory_order_relaxed) && start - delivery <= kRecentNs;
  if (!answered && !on_a_streak) return;
  lock.unlock();
  bool found = false;
  for (int i = 0; !closed_.load(std::memory_order_acquire); ++i) {
    if (queued_.load(std::memory_order_acquire) != 0) {
      found = true;
      break;
    }
    if ((i & 63) == 63 && now_ns() - start > kSpinNs) break;
    base::cpu_relax();
  }
  last_spin_found_.store(found, std::memory_order_relaxed);
  lock.lock();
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
  queued_.store(entries_.size(), std::memory_order_release);
  last_delivery_ns_.store(now_ns(), std::memory_order_relaxed);
  if (bounded && bounded_count_ > 0) --bounded_count_;
  return {HALVORA_QUIC_EVENT_READY, bounded};
}

void EventQueue::note_host_request() noexcept { last_request_ns_.store(now_ns(), std::memory_order_relaxed); }

void EventQueue::close() {
  auto lock = base::lock_briefly(mutex_);
  closed_.store(true, std::memory_order_release);
  events_ready_.notify_all();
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

}  // namespace hq::ffi

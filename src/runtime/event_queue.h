// The runtime's one first-in-first-out event queue. Lifecycle events are
// queued without bound; stream-data and datagram events are "bounded": at
// most BOUNDED_EVENT_LIMIT of them wait in the queue at once. Host threads
// wait on a condition variable; the producers' side of the bound (waking
// tasks when room appears) lives with the runtime's queue_space notifier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "halvora_quic.h"

namespace hq::runtime {

inline constexpr std::uint64_t BOUNDED_EVENT_LIMIT = 4096;

using Payload = std::vector<std::uint8_t>;

struct QueuedEvent {
  Payload payload;
  halvora_quic_event event;
  bool bounded;
};

class EventQueue {
 public:
  enum class BoundedAdmission { queued, full, closed };

  // What take() found; removed_bounded tells the caller to wake producers
  // waiting for room.
  struct Taken {
    std::int32_t result;
    bool removed_bounded;
  };

  // The queue counts one host thread taking its events as wanting a
  // processor, except while host threads sleep in take() unwoken.
  EventQueue() noexcept;
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends a lifecycle event and wakes every waiting host thread; discards
  // it once the queue is closed.
  void push(const halvora_quic_event& event, Payload payload);

  // Appends a bounded event if the queue is open and below the bound. The
  // payload is moved from only when the result is queued.
  BoundedAdmission try_push_bounded(const halvora_quic_event& event, Payload& payload);

  // The body of halvora_quic_next_event after argument checks: waits as
  // timeout_ms says (> 0 at most that many ms on the monotonic clock, 0 not
  // at all, < 0 without limit until an event or close) and delivers the
  // front event (1), reports none (0) or a too-small buffer (2).
  Taken take(std::int32_t timeout_ms, halvora_quic_event* event_out, std::uint8_t* payload_buf,
             std::int32_t payload_cap, std::uint32_t* payload_len_out);

  // Marks the queue closed and wakes every waiting host thread. Entries
  // already queued stay until taken or destroyed.
  void close();

  // Wakes the host threads asleep in take() of the queue this thread last
  // queued an event on, ahead of the events a worker expects to follow
  // (datagrams arriving): a host's wake-up, tens of microseconds on an
  // idle processor, then overlaps with reading them. A host woken for
  // nothing sleeps again. Nothing happens where wake-ups wait for handlers
  // (see DeferredWakes) or no host sleeps.
  static void wake_ahead_on_this_thread() noexcept;

  // While one lives on a thread's stack, the thread remembers the queue it
  // last queued an event on, for wake_ahead_on_this_thread; worker loops
  // hold one. Elsewhere (a host thread, even one calling from an exit
  // handler after its thread-local objects are gone) nothing is kept.
  class WakeAheadScope {
   public:
    WakeAheadScope() noexcept;
    ~WakeAheadScope();
    WakeAheadScope(const WakeAheadScope&) = delete;
    WakeAheadScope& operator=(const WakeAheadScope&) = delete;

   private:
    friend class EventQueue;
    std::shared_ptr<void> fed_;
    WakeAheadScope* outer_;
  };

  bool closed();
  std::size_t size();
  std::uint64_t bounded_count();
  // Host threads blocked in take() right now; lets tests act while a
  // waiter is known to be waiting.
  std::size_t waiting_host_threads();

 private:
  // Notifies the host threads asleep in take() and not yet woken, if there
  // are any, after releasing `lock` (held on entry). Stream bytes and
  // datagrams are urgent: a host usually waits for them to act.
  void wake_sleepers(std::unique_lock<std::mutex>& lock, bool urgent);
  // Marks whether a host thread is awake (see the constructor); with the
  // lock held.
  void note_host_awake(bool awake) noexcept;
  Taken deliver_front(halvora_quic_event* event_out, std::uint8_t* payload_buf, std::int32_t payload_cap,
                      std::uint32_t* payload_len_out, Payload& released);

  // What a wake-up ahead needs, shared with the threads that may give one
  // so that it never outlives what it wakes. The count of sleepers no
  // notification has reached mirrors unwoken_.
  struct Sleepers {
    std::condition_variable ready;
    std::atomic<std::size_t> unwoken{0};
  };
  // Lets the calling thread wake this queue's sleepers ahead.
  void remember_feeder() const;
  void set_unwoken(std::size_t count) noexcept;

  // Always the innermost lock: nothing else is locked while it is held.
  std::mutex mutex_;
  std::shared_ptr<Sleepers> sleepers_ = std::make_shared<Sleepers>();
  // Shared with a worker's DeferredWakes (see wake_sleepers).
  std::shared_ptr<std::condition_variable> events_ready_{sleepers_, &sleepers_->ready};
  std::deque<QueuedEvent> entries_;
  std::uint64_t bounded_count_ = 0;
  bool closed_ = false;
  std::size_t waiting_ = 0;
  // Of the waiting, those no notification has reached yet.
  std::size_t unwoken_ = 0;
  bool host_awake_ = true;
};

}  // namespace hq::runtime

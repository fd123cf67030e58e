#include "runtime/event_producers.h"

#include <asio/use_awaitable.hpp>
#include <vector>

#include "async/first_of.h"
#include "runtime/runtime_shared.h"

namespace hq::runtime {

namespace {

// Stands in for an absent optional signal: its sender lives until the wait
// is over, so it never wins.
struct Unwatched {
  async::CloseSignal never_set;
  async::CloseSubscription subscription = never_set.subscribe();
};

// What push_event_bounded completes with once an admission settles it;
// nothing while the queue is full.
std::optional<bool> settled_by(BoundedAdmission admission) {
  switch (admission) {
    case BoundedAdmission::queued:
      return true;
    case BoundedAdmission::discard:
      return false;
    case BoundedAdmission::full:
      break;
  }
  return std::nullopt;
}

// Waits for room, giving up when a watched signal is set.
asio::awaitable<bool> wait_and_push_bounded(std::shared_ptr<RuntimeShared> shared, BoundedEventTarget target,
                                            std::optional<async::CloseSubscription> extra_signal,
                                            halvora_quic_event event, Payload payload) {
  const async::CloseSubscription shutdown = shared->shutdown.subscribe();
  Unwatched unwatched_reset;
  Unwatched unwatched_extra;
  const async::CloseSubscription& reset =
      target.stream_reset ? *target.stream_reset : unwatched_reset.subscription;
  const async::CloseSubscription& extra = extra_signal ? *extra_signal : unwatched_extra.subscription;
  const async::CloseSubscription* watched[] = {&shutdown, &target.connection_closed, &reset, &extra};

  for (;;) {
    for (const auto* signal : watched)
      if (signal->value()) co_return false;
    // Interest first: a removal between the check below and the wait still
    // wakes this producer.
    const auto room = shared->queue_space.prepare();
    if (const auto done = settled_by(admit_bounded_event(*shared, target.marks, event, payload)))
      co_return *done;
    const auto woken =
        co_await async::first_of(async::BranchOrder::Random, room.wait(), shutdown.changed(),
                                 target.connection_closed.changed(), reset.changed(), extra.changed());
    if (woken.index() == 0) continue;
    const auto visit_change = [](const auto& result) {
      if constexpr (std::is_same_v<std::decay_t<decltype(result)>, async::SignalChange>)
        return result.sender_gone;
      return false;
    };
    if (std::visit(visit_change, woken)) co_return false;
    // A set signal is seen at the top of the loop.
  }
}

}  // namespace

void push_event(RuntimeShared& shared, const halvora_quic_event& event, Payload payload) {
  shared.events.push(event, std::move(payload));
}

BoundedAdmission admit_bounded_event(RuntimeShared& shared, const CloseMarks& marks,
                                     const halvora_quic_event& event, Payload& payload) {
  std::lock_guard stream_map(marks.stream_map_lock);
  if (marks.connection_closed.load()) return BoundedAdmission::discard;
  if (marks.stream_closed != nullptr && marks.stream_closed->load()) return BoundedAdmission::discard;
  switch (shared.events.try_push_bounded(event, payload)) {
    case EventQueue::BoundedAdmission::queued:
      return BoundedAdmission::queued;
    case EventQueue::BoundedAdmission::full:
      return BoundedAdmission::full;
    case EventQueue::BoundedAdmission::closed:
      break;
  }
  return BoundedAdmission::discard;
}

void wake_bounded_producers(RuntimeShared& shared) { shared.queue_space.notify_all(); }

asio::awaitable<bool> push_event_bounded(std::shared_ptr<RuntimeShared> shared, BoundedEventTarget target,
                                         std::optional<async::CloseSubscription> extra_signal,
                                         halvora_quic_event event, Payload payload) {
  // The usual case, room in the queue and nothing closed, needs none of the
  // waiting machinery below.
  const bool any_set = shared->shutdown.value() || target.connection_closed.value() ||
                       (target.stream_reset && target.stream_reset->value()) ||
                       (extra_signal && extra_signal->value());
  if (!any_set) {
    if (const auto done = settled_by(admit_bounded_event(*shared, target.marks, event, payload)))
      co_return *done;
  }
  // Made outside the co_await: g++ 12 coroutine bug, see docs/compiler-notes.md.
  auto waiting = wait_and_push_bounded(std::move(shared), std::move(target), std::move(extra_signal), event,
                                       std::move(payload));
  co_return co_await std::move(waiting);
}

}  // namespace hq::runtime

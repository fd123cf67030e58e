#include "runtime/connection_supervisor.h"

#include <array>
#include <optional>

#include "async/first_of.h"
#include "runtime/connection_entry.h"
#include "runtime/datagrams.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_accept.h"
#include "runtime/task_spawn.h"
#include "transport/close_reason.h"

namespace hq::runtime {

namespace {

// Runs a receive task; the `done` signal's sender goes with this frame,
// which wakes the supervisor however the task ends (even unstarted, when
// the executor is gone).
asio::awaitable<void> joinable(asio::awaitable<void> task, async::CloseSignal done) {
  co_await std::move(task);
  done.set();
}

struct ReceiveTasks {
  std::array<std::optional<async::CloseSubscription>, 3> ended;

  void start(RuntimeShared& shared, const asio::any_io_executor& strand, std::size_t slot,
             asio::awaitable<void> task) {
    async::CloseSignal done;
    ended[slot] = done.subscribe();
    spawn_task(shared, strand, joinable(std::move(task), std::move(done)));
  }

  asio::awaitable<void> join() {
    for (const auto& task : ended)
      if (task && !task->value() && !task->sender_gone()) co_await task->changed();
  }
};

}  // namespace

asio::awaitable<void> connection_supervisor(std::shared_ptr<RuntimeShared> shared,
                                            std::shared_ptr<ConnectionEntry> entry,
                                            EstablishedConnection established) {
  const std::shared_ptr<quic::Connection> quic = established.quic;
  const async::CloseSubscription closed = entry->close_signal.subscribe();
  const asio::any_io_executor& strand = entry->strand();

  ReceiveTasks receivers;
  receivers.start(*shared, strand, 0,
                  datagram_receive_task(shared, entry, quic, entry->close_signal.subscribe()));
  receivers.start(*shared, strand, 1, accept_bidi_loop(shared, entry));
  receivers.start(*shared, strand, 2, accept_uni_loop(shared, entry));

  transport::CloseReason close{0, "closed locally"};
  if (!closed.value() && !closed.sender_gone()) {
    auto ended = co_await async::first_of(async::BranchOrder::Random, closed.changed(), quic->closed());
    if (ended.index() == 1) close = transport::close_reason_of(std::get<1>(ended));
  }
  entry->close_signal.set();
  co_await receivers.join();
  teardown_connection(*shared, *entry, close.code, close.reason, true);
}

}  // namespace hq::runtime

#include "runtime/stream_accept.h"

#include <asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "async/close_signal.h"
#include "runtime/connection_entry.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_entry.h"
#include "runtime/stream_task.h"
#include "runtime/task_spawn.h"
#include "runtime/watch.h"

namespace hq::runtime {

namespace {

// Ends the loop's pending accept once the connection's signal is set or its
// sender is gone, the two ways the signal's wait ends: one watch for the
// connection instead of a race per accepted stream.
asio::awaitable<void> interrupt_accept_on_close(async::CloseSubscription closed,
                                                std::shared_ptr<quic::Connection> quic, bool unidirectional) {
  co_await closed.changed();
  quic->interrupt_accept(unidirectional);
}

// One loop for both directions: `unidirectional` picks the accept.
asio::awaitable<void> accept_streams(std::shared_ptr<RuntimeShared> shared,
                                     std::shared_ptr<ConnectionEntry> entry, bool unidirectional) {
  const async::CloseSubscription closed = entry->close_signal.subscribe();
  const std::shared_ptr<quic::Connection> quic = entry->quic_connection();
  if (!quic) co_return;
  const Watch watch(co_await asio::this_coro::executor,
                    interrupt_accept_on_close(closed, quic, unidirectional));
  for (;;) {
    if (closed.value()) co_return;
    if (unidirectional) {
      auto accepting = quic->accept_uni_unless_interrupted();
      auto accepted = co_await std::move(accepting);
      // The signal comes first on every wake-up: a stream accepted meanwhile
      // goes with the connection. An error means the connection is closing;
      // its supervisor reports it.
      if (!accepted || closed.value() || !accepted->ok()) co_return;
      register_incoming_stream(shared, entry, quic::SendStream(), std::move(accepted->value()), true);
    } else {
      auto accepting = quic->accept_bi_unless_interrupted();
      auto accepted = co_await std::move(accepting);
      if (!accepted || closed.value() || !accepted->ok()) co_return;
      register_incoming_stream(shared, entry, std::move(accepted->value().send),
                               std::move(accepted->value().recv), false);
    }
  }
}

}  // namespace

asio::awaitable<void> accept_bidi_loop(std::shared_ptr<RuntimeShared> shared,
                                       std::shared_ptr<ConnectionEntry> entry) {
  return accept_streams(std::move(shared), std::move(entry), false);
}

asio::awaitable<void> accept_uni_loop(std::shared_ptr<RuntimeShared> shared,
                                      std::shared_ptr<ConnectionEntry> entry) {
  return accept_streams(std::move(shared), std::move(entry), true);
}

void register_incoming_stream(const std::shared_ptr<RuntimeShared>& shared,
                              const std::shared_ptr<ConnectionEntry>& connection, quic::SendStream send,
                              quic::RecvStream recv, bool unidirectional) {
  auto entry = std::make_shared<StreamEntry>();
  std::optional<OutgoingQueue::Receiver> receiver;
  {
    std::lock_guard streams(connection->streams_mutex);
    // The teardown either finds the stream in the map or makes this refuse.
    if (connection->closed.load() || connection->close_signal.value()) return;
    entry->connection_entry = connection;
    entry->endpoint = connection->endpoint;
    entry->connection = connection->handle;
    entry->handle = next_handle(*shared);
    if (send) {
      auto [sender, queue] = OutgoingQueue::create(OUTGOING_QUEUE_CAPACITY);
      *entry->outgoing.lock() = std::move(sender);
      receiver.emplace(std::move(queue));
    }
    connection->streams.emplace(entry->handle, entry);
    // A faulted table leaves the stream running but unnameable.
    insert_entry(shared->streams_table, entry->handle, entry);

    push_event(*shared,
               stream_opened_event(entry->endpoint, entry->connection, entry->handle, unidirectional), {});
  }
  // After the opened event, so it precedes every data event of the stream.
  auto reset = entry->reset_signal.subscribe();
  spawn_task(*shared, connection->strand(),
             stream_task(StreamTaskInputs{std::move(recv), std::move(send), shared, entry, std::move(reset),
                                          std::move(receiver)}));
}

}  // namespace hq::runtime

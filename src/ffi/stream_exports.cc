// halvora_quic_stream_open, halvora_quic_stream_send and
// halvora_quic_stream_close, and the task that opens a stream the host asked
// for.
#include <optional>
#include <utility>
#include <vector>

#include "ffi/call_gate.h"
#include "ffi/containment.h"
#include "halvora_quic.h"
#include "runtime/connection_entry.h"
#include "runtime/last_error.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_entry.h"
#include "runtime/stream_task.h"
#include "runtime/stream_teardown.h"
#include "runtime/task_spawn.h"

using namespace hq;
using namespace hq::ffi;
using namespace hq::runtime;

namespace {

constexpr const char* kNoSender = "cannot send on closed or inbound unidirectional stream";

// Waits for the transport to grant the stream, watching no signal: only
// the grant or the connection's failure ends the wait. Requests queue up
// meanwhile.
asio::awaitable<void> open_stream_task(std::shared_ptr<quic::Connection> quic, StreamTaskInputs inputs,
                                       bool bidirectional) {
  std::optional<quic::ConnectionError> failure;
  if (bidirectional) {
    auto opened = co_await quic->open_bi();
    if (opened.ok()) {
      inputs.send = std::move(opened.value().send);
      inputs.recv = std::move(opened.value().recv);
    } else {
      failure = opened.error();
    }
  } else {
    auto opened = co_await quic->open_uni();
    if (opened.ok())
      inputs.send = std::move(opened.value());
    else
      failure = opened.error();
  }
  if (failure) {
    set_last_error(*inputs.shared, Error::connection(failure->text()));
    teardown_failed_stream(*inputs.shared, *inputs.entry);
    co_return;
  }
  // Made outside the co_await: g++ 12 coroutine bug, see docs/compiler-notes.md.
  auto running = stream_task(std::move(inputs));
  co_await std::move(running);
}

// Registers a stream the host opens; null when the connection is closed.
struct OpenedStream {
  std::shared_ptr<StreamEntry> entry;
  std::optional<OutgoingQueue::Receiver> receiver;
};
std::optional<OpenedStream> register_outgoing_stream(RuntimeShared& shared,
                                                     const std::shared_ptr<ConnectionEntry>& connection) {
  std::lock_guard streams(connection->streams_mutex);
  if (connection->closed.load()) return std::nullopt;
  OpenedStream opened{std::make_shared<StreamEntry>(), std::nullopt};
  StreamEntry& entry = *opened.entry;
  entry.connection_entry = connection;
  entry.endpoint = connection->endpoint;
  entry.connection = connection->handle;
  entry.handle = next_handle(shared);
  auto [sender, receiver] = OutgoingQueue::create(OUTGOING_QUEUE_CAPACITY);
  *entry.outgoing.lock() = std::move(sender);
  opened.receiver.emplace(std::move(receiver));
  connection->streams.emplace(entry.handle, opened.entry);
  insert_entry(shared.streams_table, entry.handle, opened.entry);
  return opened;
}

}  // namespace

extern "C" HALVORA_QUIC_API int32_t halvora_quic_stream_open(halvora_quic_runtime* runtime,
                                                             uint64_t connection, int32_t bidirectional,
                                                             uint64_t* stream_out) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (stream_out == nullptr || connection == 0) return HALVORA_QUIC_ERR_INVALID;
    *stream_out = 0;
    RuntimeShared& shared = call->shared();
    auto connection_entry = find_connection(shared, connection);
    if (!connection_entry) return HALVORA_QUIC_ERR_INVALID;
    auto quic_connection = connection_entry->quic_connection();
    if (!quic_connection) return HALVORA_QUIC_ERR_INVALID;
    auto opened = register_outgoing_stream(shared, connection_entry);
    if (!opened) return HALVORA_QUIC_ERR_INVALID;

    const std::uint64_t handle = opened->entry->handle;
    auto reset = opened->entry->reset_signal.subscribe();
    spawn_task(shared, connection_entry->strand(),
               open_stream_task(
                   std::move(quic_connection),
                   StreamTaskInputs{quic::RecvStream(), quic::SendStream(), call->shared_ptr(),
                                    std::move(opened->entry), std::move(reset), std::move(opened->receiver)},
                   bidirectional != 0));
    *stream_out = handle;
    return HALVORA_QUIC_OK;
  });
}

extern "C" HALVORA_QUIC_API int32_t halvora_quic_stream_send(halvora_quic_runtime* runtime, uint64_t stream,
                                                             const uint8_t* data, int32_t len, int32_t fin) {
  return contain([&]() -> std::int32_t {
    auto call = enter_runtime(runtime);
    if (!call) return HALVORA_QUIC_ERR_INVALID;
    if (stream == 0 || len < 0 || (data == nullptr && len != 0)) return HALVORA_QUIC_ERR_INVALID;
    RuntimeShared& shared = call->shared();
    auto entry = find_entry(shared.streams_table, stream);
    if (!entry) return HALVORA_QUIC_ERR_INVALID;
    std::optional<OutgoingQueue::Sender> sender;
    {
      auto outgoing = entry->outgoing.lock();
      if (!outgoing.faulted()) sender = *outgoing;
    }
    if (!sender) {
      set_last_error(shared, kNoSender);
      return HALVORA_QUIC_ERR_INVALID;
    }
    SendRequest request{len == 0 ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(data, data + len),
                        fin != 0};
    switch (sender->try_push(std::move(request))) {
      case async::PushResult::Pushed:
        return HALVORA_QUIC_OK;
      case async::PushResult::Full:
        return HALVORA_QUIC_ERR_WOULD_BLOCK;
      case async::PushResult::Closed:
        break;
    }
    return HALVORA_QUIC_ERR_INVALID;
  });
}

extern "C" HALVORA_QUIC_API void halvora_quic_stream_close(halvora_quic_runtime* runtime, uint64_t stream,
                                                           uint64_t code) {
  contain_void([&] {
    auto call = enter_runtime(runtime);
    if (!call || stream == 0) return;
    RuntimeShared& shared = call->shared();
    auto entry = remove_entry(shared.streams_table, stream);
    if (!entry) return;
    if (code == 0) {
      // The writer still writes what is queued, then finishes the sending
      // side; the task stops the receiving side after that.
      drop_outgoing_sender(*entry);
      entry->finish_signal.set();
      return;
    }
    const std::uint64_t reset_code = clamp_application_code(code);
    entry->reset_code.store(reset_code);
    // The teardown marks the stream closed before it sets reset_signal: the
    // task, woken by the signal, cannot report its own code first.
    teardown_stream(shared, *entry, reset_code);
  });
}

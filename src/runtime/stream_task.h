// The per-stream data task: a writer that takes the host's send requests off
// the outgoing queue and writes them to the QUIC send half, a reader that
// turns what arrives on the receive half into stream-data events, and a
// driver that runs both, turns a graceful close into "finish, then stop
// reading", and picks the stream's one close code when both have ended.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/close_signal.h"
#include "quic/stream.h"
#include "runtime/stream_entry.h"
#include "runtime/stream_half.h"

namespace hq::runtime {

struct RuntimeShared;

// The largest payload of one stream-data event.
inline constexpr std::size_t READ_CHUNK_SIZE = 65536;

// The stream's close code from the outcomes of its two halves: a peer abort
// (reader first), then a failure (1), else 0.
std::uint64_t choose_close_code(HalfEnd writer, HalfEnd reader) noexcept;

// What the task uses of its connection: the stream-map lock and closed mark
// that bounded events are admitted under, and the connection's close signal.
// The references point into the connection's record, which the stream's
// entry keeps alive.
struct StreamConnectionView {
  std::mutex& streams_lock;
  const std::atomic<bool>& closed;
  async::CloseSubscription close_signal;
};

struct StreamTaskInputs {
  quic::RecvStream recv;  // empty for a unidirectional stream the host opened
  quic::SendStream send;  // empty for a unidirectional stream the peer opened
  std::shared_ptr<RuntimeShared> shared;
  std::shared_ptr<StreamEntry> entry;
  // Taken from the entry's reset_signal when the entry was created.
  async::CloseSubscription reset_subscription;
  // Present exactly when `send` is.
  std::optional<OutgoingQueue::Receiver> queue;
};

// Runs the writer and the reader until both have ended and returns the close
// code; the caller tears the stream down with it. Must run on the
// connection's strand. Cancelling it (runtime shutdown) cancels both halves.
asio::awaitable<std::uint64_t> drive_stream(StreamTaskInputs inputs, StreamConnectionView connection);

// The whole task: drive_stream, then teardown_stream with its code.
asio::awaitable<void> stream_task(StreamTaskInputs inputs);

}  // namespace hq::runtime

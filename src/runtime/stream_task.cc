// g++ 12 reports a request moved out of its queue slot as maybe
// uninitialized, a false positive of its optional<vector> move; the queue's
// code is instantiated here, so the warning is off for this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "runtime/stream_task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "async/first_of.h"
#include "runtime/connection_entry.h"
#include "runtime/event_producers.h"
#include "runtime/event_records.h"
#include "runtime/runtime_shared.h"
#include "runtime/stream_teardown.h"
#include "runtime/watch.h"

namespace hq::runtime {

namespace {

using async::BranchOrder;
using async::CloseSubscription;
using async::first_of;

HalfEnd finished() { return HalfEnd{HalfOutcome::Finished, 0}; }
HalfEnd cancelled() { return HalfEnd{HalfOutcome::Cancelled, 0}; }
HalfEnd failed() { return HalfEnd{HalfOutcome::Failed, 0}; }

// --- writer -----------------------------------------------------------------

struct WriterInputs {
  quic::SendStream& send;
  OutgoingQueue::Receiver& queue;
  const CloseSubscription& reset;
  const CloseSubscription& stop;
  // The code the stream is being cut short with once `stop` is set.
  const std::uint64_t& stop_code;
  StreamEntry& entry;
};

HalfEnd reset_and_cancel(quic::SendStream& send, const StreamEntry& entry) {
  send.reset(clamp_application_code(entry.reset_code.load()));
  return cancelled();
}

// Writes one request's bytes completely. R and W are not watched meanwhile.
asio::awaitable<bool> write_all(quic::SendStream& send, std::vector<std::uint8_t> data) {
  if (data.empty()) co_return true;
  // The transport keeps the bytes until they are acknowledged; moving them
  // into a shared buffer hands it the request's own bytes, uncopied.
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  std::size_t offset = 0;
  while (offset < buffer->size()) {
    const quic::WriteResult result = co_await send.write(buffer, offset);
    if (result.error) co_return false;
    offset += result.written;
  }
  co_return true;
}

std::optional<SendRequest> take_queued(OutgoingQueue::Receiver& queue) { return queue.try_receive(); }

HalfEnd end_of(const quic::StoppedResult& stopped) {
  switch (stopped.kind) {
    case quic::StoppedResult::Kind::Stopped:
      return HalfEnd{HalfOutcome::PeerAborted, stopped.code};
    case quic::StoppedResult::Kind::Finished:
      return finished();
    case quic::StoppedResult::Kind::Error:
      break;
  }
  return failed();
}

// Ends the writer's wait for the next request as soon as reset or stop is
// set or the peer is done with the stream (its outcome is left in `seen`):
// one race for the whole stream instead of one per request.
asio::awaitable<void> interrupt_receive_on_end(CloseSubscription reset, CloseSubscription stop,
                                               asio::awaitable<quic::StoppedResult> stopped,
                                               OutgoingQueue::Receiver::Interrupter interrupter,
                                               std::shared_ptr<std::optional<quic::StoppedResult>> seen) {
  auto woken = co_await first_of(BranchOrder::Fixed, reset.changed(), stop.changed(), std::move(stopped));
  if (woken.index() == 2) *seen = std::get<2>(woken);
  interrupter.interrupt();
}

asio::awaitable<HalfEnd> write_requests(WriterInputs in) {
  auto peer_done = std::make_shared<std::optional<quic::StoppedResult>>();
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Started before the first wait for a request: a writer whose requests
  // were all queued when it started (a short message with its end) never
  // waits, and spawns nothing.
  std::optional<Watch> watch;
  // Until the watch has fired; a watch that ends with nothing to report
  // (a signal's sender gone) leaves the writer to race the waits itself.
  bool watched = true;
  for (;;) {
    if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
    if (in.stop.value()) {
      // The host never asked for the end of this side: abandon it rather
      // than let the release look like a clean finish to the peer.
      in.send.reset(in.stop_code);
      co_return cancelled();
    }

    // A request already queued wins over the waits below, which in turn
    // are ordered reset, stop, queue, peer stop.
    std::optional<SendRequest> request = take_queued(in.queue);
    if (!request && !in.queue.finished() && watched) {
      if (!watch)
        watch.emplace(strand, interrupt_receive_on_end(in.reset, in.stop, in.send.stopped(),
                                                       in.queue.interrupter(), peer_done));
      auto receiving = in.queue.receive_unless_interrupted();
      auto got = co_await std::move(receiving);
      // On every wake-up the signals come first: a request taken meanwhile
      // is dropped with the stream.
      if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
      if (in.stop.value()) {
        in.send.reset(in.stop_code);
        co_return cancelled();
      }
      if (got.interrupted) {
        if (*peer_done) co_return end_of(**peer_done);
        watched = false;
        continue;
      }
      request = std::move(got.item);
    } else if (!request && !in.queue.finished()) {
      auto woken = co_await first_of(BranchOrder::Fixed, in.reset.changed(), in.stop.changed(),
                                     in.queue.receive(), in.send.stopped());
      // On every wake-up the signals come first, whichever wait finished:
      // a request taken meanwhile is dropped with the stream.
      if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
      if (in.stop.value()) {
        in.send.reset(in.stop_code);
        co_return cancelled();
      }
      switch (woken.index()) {
        case 0:
          co_return reset_and_cancel(in.send, in.entry);
        case 1:
          in.send.reset(in.stop_code);
          co_return cancelled();
        case 2:
          request = std::move(std::get<2>(woken));
          break;
        default:
          co_return end_of(std::get<3>(woken));
      }
    }
    if (!request) {
      // The queue has ended: the host closed gracefully, or abortively.
      if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
      in.send.finish();
      co_return finished();
    }

    if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
    const bool fin = request->fin;
    // g++ 12 destroys the non-trivial arguments of a coroutine called
    // inside a co_await expression twice; such calls are made first.
    auto writing = write_all(in.send, std::move(request->data));
    if (!co_await std::move(writing)) co_return failed();
    if (in.reset.value()) co_return reset_and_cancel(in.send, in.entry);
    if (fin) in.send.finish();
    // A host request is a message: its bytes and end go out together, now
    // if the connection is quiet.
    in.send.send_now_if_idle();
    if (fin) co_return finished();
  }
}

asio::awaitable<HalfEnd> stream_writer(quic::SendStream send, std::optional<OutgoingQueue::Receiver> queue,
                                       CloseSubscription reset, CloseSubscription stop,
                                       std::shared_ptr<const std::uint64_t> stop_code,
                                       std::shared_ptr<StreamEntry> entry) {
  if (!send || !queue) co_return finished();
  const HalfEnd end = co_await write_requests(WriterInputs{send, *queue, reset, stop, *stop_code, *entry});
  // Closes the queue (later sends fail as closed) and releases what is
  // still in it; then the send half goes.
  queue.reset();
  send = quic::SendStream();
  co_return end;
}

// --- reader -----------------------------------------------------------------

struct ReaderInputs {
  quic::RecvStream& recv;
  const CloseSubscription& reset;
  const CloseSubscription& stop;
  const std::shared_ptr<StreamEntry>& entry;
  const std::shared_ptr<RuntimeShared>& shared;
  const StreamConnectionView& connection;
};

HalfEnd stop_and_cancel(quic::RecvStream& recv, std::uint64_t code) {
  recv.stop(clamp_application_code(code));
  return cancelled();
}

asio::awaitable<bool> queue_data_event(const ReaderInputs& in, std::uint32_t flags, Payload payload) {
  const StreamEntry& entry = *in.entry;
  const halvora_quic_event event =
      stream_data_event(entry.endpoint, entry.connection, entry.handle, flags, payload.size());
  BoundedEventTarget target{CloseMarks{in.connection.streams_lock, in.connection.closed, &entry.closed},
                            in.connection.close_signal, in.reset};
  // Made outside the co_await (see write_requests).
  auto queueing = push_event_bounded(in.shared, std::move(target), in.stop, event, std::move(payload));
  co_return co_await std::move(queueing);
}

// Ends the reader's pending read as soon as reset or stop is set: one race
// for the whole stream instead of one per read.
asio::awaitable<void> interrupt_read_on_signal(CloseSubscription reset, CloseSubscription stop,
                                               quic::RecvStream::ReadInterrupter interrupter) {
  co_await first_of(BranchOrder::Fixed, reset.changed(), stop.changed());
  interrupter.interrupt();
}

asio::awaitable<HalfEnd> read_to_events(ReaderInputs in) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Started before the first wait: a reader that finds everything up to
  // the end already received never waits, and spawns nothing.
  std::optional<Watch> watch;
  // Until the watch has fired; a watch that ends without a set signal (its
  // sender gone) leaves the reader to race the signals itself.
  bool watched = true;
  for (;;) {
    if (in.reset.value()) co_return stop_and_cancel(in.recv, in.entry->reset_code.load());
    if (in.stop.value()) co_return stop_and_cancel(in.recv, 0);

    quic::ReadResult read;
    if (in.recv.readable()) {
      // The read completes without waiting, as the race below would decide
      // with both signals clear: no branch coroutines for it.
      auto reading = in.recv.read(READ_CHUNK_SIZE);
      read = co_await std::move(reading);
    } else if (watched) {
      if (!watch) watch.emplace(strand, interrupt_read_on_signal(in.reset, in.stop, in.recv.interrupter()));
      auto reading = in.recv.read_unless_interrupted(READ_CHUNK_SIZE);
      std::optional<quic::ReadResult> got = co_await std::move(reading);
      // The signals come first on every wake-up; bytes read meanwhile go
      // with the stopped stream.
      if (in.reset.value()) co_return stop_and_cancel(in.recv, in.entry->reset_code.load());
      if (in.stop.value()) co_return stop_and_cancel(in.recv, 0);
      if (!got) {
        watched = false;
        continue;
      }
      read = std::move(*got);
    } else {
      auto woken = co_await first_of(BranchOrder::Fixed, in.reset.changed(), in.stop.changed(),
                                     in.recv.read(READ_CHUNK_SIZE));
      // The signals come first on every wake-up; bytes read meanwhile go
      // with the stopped stream.
      if (woken.index() == 0 || in.reset.value())
        co_return stop_and_cancel(in.recv, in.entry->reset_code.load());
      if (woken.index() == 1 || in.stop.value()) co_return stop_and_cancel(in.recv, 0);
      read = std::move(std::get<2>(woken));
    }
    switch (read.kind) {
      case quic::ReadResult::Kind::Data: {
        // The transport's bytes become the payload as they are: at most
        // READ_CHUNK_SIZE, copied once more into the host's buffer.
        auto queueing = queue_data_event(in, 0, std::move(read.data));
        if (!co_await std::move(queueing)) {
          if (in.reset.value()) co_return stop_and_cancel(in.recv, in.entry->reset_code.load());
          if (in.stop.value()) co_return stop_and_cancel(in.recv, 0);
          co_return cancelled();
        }
        break;
      }
      case quic::ReadResult::Kind::End: {
        auto queueing = queue_data_event(in, HALVORA_QUIC_EVENT_FLAG_FIN, {});
        co_return co_await std::move(queueing) ? finished() : cancelled();
      }
      case quic::ReadResult::Kind::Reset:
        co_return HalfEnd{HalfOutcome::PeerAborted, read.code};
      case quic::ReadResult::Kind::Error:
        co_return failed();
    }
  }
}

asio::awaitable<HalfEnd> stream_reader(quic::RecvStream recv, CloseSubscription reset, CloseSubscription stop,
                                       std::shared_ptr<StreamEntry> entry,
                                       std::shared_ptr<RuntimeShared> shared,
                                       StreamConnectionView connection) {
  if (!recv) co_return finished();
  const HalfEnd end = co_await read_to_events(ReaderInputs{recv, reset, stop, entry, shared, connection});
  recv = quic::RecvStream();
  co_return end;
}

// --- driver -----------------------------------------------------------------

enum class Half { Writer, Reader };

struct HalfEnded {
  Half half;
  HalfEnd end;
};

using HalfEndQueue = async::BoundedQueue<HalfEnded>;

// Cancellation of the running halves, alive as long as any of them runs.
using HalfCancellation = std::array<asio::cancellation_signal, 2>;

// Runs a half beside the driver on the same strand; its end is reported
// through the queue (an exception counts as a failure).
void start_half(const asio::any_io_executor& strand, Half half, asio::awaitable<HalfEnd> body,
                HalfEndQueue::Sender ended, const std::shared_ptr<HalfCancellation>& cancellation) {
  auto& signal = (*cancellation)[half == Half::Writer ? 0 : 1];
  asio::co_spawn(
      strand, std::move(body),
      asio::bind_cancellation_slot(signal.slot(), [half, ended = std::move(ended), cancellation](
                                                      std::exception_ptr error, HalfEnd end) mutable {
        ended.try_push(HalfEnded{half, error ? failed() : end});
      }));
}

// Runs `body` after the handlers already queued on its strand.
asio::awaitable<HalfEnd> after_queued_work(asio::awaitable<HalfEnd> body) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  co_await asio::post(strand, asio::use_awaitable);
  co_return co_await std::move(body);
}

}  // namespace

std::uint64_t choose_close_code(HalfEnd writer, HalfEnd reader) noexcept {
  if (reader.outcome == HalfOutcome::PeerAborted) return reader.code;
  if (writer.outcome == HalfOutcome::PeerAborted) return writer.code;
  if (reader.outcome == HalfOutcome::Failed || writer.outcome == HalfOutcome::Failed) return 1;
  return 0;
}

asio::awaitable<std::uint64_t> drive_stream(StreamTaskInputs in, StreamConnectionView connection) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  std::shared_ptr<StreamEntry> entry = in.entry;
  // Its value now counts as seen: a graceful close that came first is
  // noticed when the writer ends.
  const CloseSubscription finish = entry->finish_signal.subscribe();
  async::CloseSignal writer_stop;
  async::CloseSignal reader_stop;
  auto stop_code = std::make_shared<std::uint64_t>(0);
  bool finish_noted = false;
  std::optional<HalfEnd> writer_end;
  std::optional<HalfEnd> reader_end;

  auto cancellation = std::make_shared<HalfCancellation>();
  {
    auto [ended, halves_ended] = HalfEndQueue::create(2);
    // The first half runs at once, up to its first wait; the other starts
    // after what that one asked for (the write pass for the writer's bytes),
    // so its set-up is not in their way. Bytes already received (a stream
    // the peer opened with data) make the reader the first.
    const bool reader_first = in.recv && in.recv.readable();
    auto writer = stream_writer(std::move(in.send), std::move(in.queue), in.reset_subscription,
                                writer_stop.subscribe(), stop_code, entry);
    auto reader = stream_reader(std::move(in.recv), in.reset_subscription, reader_stop.subscribe(), entry,
                                in.shared, connection);
    // The halves hold the only senders: the queue ends if both are destroyed.
    if (reader_first) {
      start_half(strand, Half::Reader, std::move(reader), ended, cancellation);
      start_half(strand, Half::Writer, after_queued_work(std::move(writer)), std::move(ended), cancellation);
    } else {
      start_half(strand, Half::Writer, std::move(writer), ended, cancellation);
      start_half(strand, Half::Reader, after_queued_work(std::move(reader)), std::move(ended), cancellation);
    }

    auto note_finish = [&] {
      finish_noted = true;
      reader_stop.set();
    };
    try {
      while (!writer_end || !reader_end) {
        std::optional<HalfEnded> next;
        if (writer_end && !reader_end && !finish_noted) {
          auto woken = co_await first_of(BranchOrder::Random, halves_ended.receive(), finish.changed());
          if (woken.index() == 1) {
            // Only a set signal or a gone sender ends this wait.
            note_finish();
            continue;
          }
          next = std::move(std::get<0>(woken));
        } else {
          next = co_await halves_ended.receive();
        }
        if (!next) break;  // both halves were destroyed unfinished

        if (next->half == Half::Writer) {
          writer_end = next->end;
          if (!finish_noted && finish.value()) note_finish();
        } else {
          reader_end = next->end;
          if (reader_end->outcome == HalfOutcome::PeerAborted || reader_end->outcome == HalfOutcome::Failed) {
            // The stream is over: the host can no longer name it, and
            // requests not yet being written are dropped.
            remove_entry(in.shared->streams_table, entry->handle);
            drop_outgoing_sender(*entry);
            *stop_code = choose_close_code(HalfEnd{}, *reader_end);
            writer_stop.set();
          }
        }
      }
    } catch (...) {
      // The task itself was cancelled: the halves stop with it.
      for (auto& signal : *cancellation) signal.emit(asio::cancellation_type::terminal);
      throw;
    }
  }
  co_return choose_close_code(writer_end.value_or(cancelled()), reader_end.value_or(cancelled()));
}

asio::awaitable<void> stream_task(StreamTaskInputs inputs) {
  const std::shared_ptr<RuntimeShared> shared = inputs.shared;
  const std::shared_ptr<StreamEntry> entry = inputs.entry;
  ConnectionEntry& connection = *entry->connection_entry;
  StreamConnectionView view{connection.streams_mutex, connection.closed, connection.close_signal.subscribe()};
  // Made outside the co_await (see write_requests).
  auto driving = drive_stream(std::move(inputs), std::move(view));
  const std::uint64_t code = co_await std::move(driving);
  // Does nothing when the stream was torn down before: that code stands.
  if (code == 1)
    teardown_failed_stream(*shared, *entry);
  else
    teardown_stream(*shared, *entry, code);
}

}  // namespace hq::runtime

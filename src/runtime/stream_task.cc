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
#include "runtime/stream_reader_machine.h"
#include "runtime/stream_teardown.h"
#include "runtime/stream_writer_machine.h"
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

std::optional<SendRequest> take_queued(OutgoingQueue::Receiver& queue) { return queue.try_receive(); }

// What a request off the queue (or its absence) tells the writer.
WriterInput took(const std::optional<SendRequest>& request, bool queue_finished) {
  if (request) return WriterInput::taken(request->fin, request->data.size());
  return WriterInput::of(queue_finished ? WriterInput::Kind::QueueEnded : WriterInput::Kind::QueueEmpty);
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

// Waits, feeds the writer's machine what happened and carries out what it
// says, until it says the writer has ended.
asio::awaitable<HalfEnd> write_requests(WriterInputs in) {
  auto peer_done_seen = std::make_shared<std::optional<quic::StoppedResult>>();
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Started before the first wait for a request: a writer whose requests
  // were all queued when it started (a short message with its end) never
  // waits, and spawns nothing.
  std::optional<Watch> watch;
  std::optional<SendRequest> request;
  // The transport keeps the bytes until they are acknowledged; moving them
  // into a shared buffer hands it the request's own bytes, uncopied.
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
  WriterState state;
  WriterInput input = WriterInput::of(WriterInput::Kind::Ready);
  for (;;) {
    input.signals = HalfSignals{in.reset.value(), in.stop.value()};
    const WriterStep step = next_writer_step(state, input);
    state = step.next;
    switch (step.action) {
      case WriterAction::TakeQueued:
        request = take_queued(in.queue);
        input = took(request, in.queue.finished());
        break;
      case WriterAction::WaitWatched: {
        if (!watch)
          watch.emplace(strand, interrupt_receive_on_end(in.reset, in.stop, in.send.stopped(),
                                                         in.queue.interrupter(), peer_done_seen));
        auto receiving = in.queue.receive_unless_interrupted();
        auto got = co_await std::move(receiving);
        if (got.interrupted) {
          input = *peer_done_seen ? WriterInput::peer_done(**peer_done_seen)
                                  : WriterInput::of(WriterInput::Kind::Interrupted);
        } else {
          request = std::move(got.item);
          input = took(request, true);
        }
        break;
      }
      case WriterAction::WaitRacing: {
        // Ordered reset, stop, queue, peer stop.
        auto woken = co_await first_of(BranchOrder::Fixed, in.reset.changed(), in.stop.changed(),
                                       in.queue.receive(), in.send.stopped());
        switch (woken.index()) {
          case 0:
            input = WriterInput::of(WriterInput::Kind::ResetWoke);
            break;
          case 1:
            input = WriterInput::of(WriterInput::Kind::StopWoke);
            break;
          case 2:
            request = std::move(std::get<2>(woken));
            input = took(request, true);
            break;
          default:
            input = WriterInput::peer_done(std::get<3>(woken));
        }
        break;
      }
      case WriterAction::Write:
        buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(request->data));
        request.reset();
        [[fallthrough]];
      case WriterAction::WriteRest: {
        const quic::WriteResult result = co_await in.send.write(buffer, state.written);
        input = result.error ? WriterInput::of(WriterInput::Kind::WriteFailed)
                             : WriterInput::wrote(result.written);
        break;
      }
      case WriterAction::Flush:
        buffer.reset();
        in.send.send_now_if_idle();
        input = WriterInput::of(WriterInput::Kind::Ready);
        break;
      case WriterAction::Finish:
        in.send.finish();
        co_return step.end;
      case WriterAction::FinishAndFlush:
        in.send.finish();
        in.send.send_now_if_idle();
        co_return step.end;
      case WriterAction::ResetWithResetCode:
        in.send.reset(clamp_application_code(in.entry.reset_code.load()));
        co_return step.end;
      case WriterAction::ResetWithStopCode:
        // The host never asked for the end of this side: abandon it rather
        // than let the release look like a clean finish to the peer.
        in.send.reset(in.stop_code);
        co_return step.end;
      case WriterAction::End:
        co_return step.end;
    }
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

asio::awaitable<bool> queue_data_event(const ReaderInputs& in, std::uint32_t flags, Payload payload) {
  const StreamEntry& entry = *in.entry;
  const halvora_quic_event event =
      stream_data_event(entry.endpoint, entry.connection, entry.handle, flags, payload.size());
  BoundedEventTarget target{CloseMarks{in.connection.streams_lock, in.connection.closed, &entry.closed},
                            in.connection.close_signal, in.reset};
  // Made outside the co_await: g++ 12 coroutine bug, see docs/compiler-notes.md.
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

// Waits, feeds the reader's machine what happened and carries out what it
// says, until it says the reader has ended.
asio::awaitable<HalfEnd> read_to_events(ReaderInputs in) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Started before the first wait: a reader that finds everything up to
  // the end already received never waits, and spawns nothing.
  std::optional<Watch> watch;
  quic::ReadResult read;
  ReaderState state;
  ReaderInput input = ReaderInput::of(ReaderInput::Kind::Ready, in.recv.readable());
  for (;;) {
    input.signals = HalfSignals{in.reset.value(), in.stop.value()};
    const ReaderStep step = next_reader_step(state, input);
    state = step.next;
    switch (step.action) {
      case ReaderAction::ReadNow: {
        // Completes without waiting, as the race would decide with both
        // signals clear: no branch coroutines for it.
        auto reading = in.recv.read(READ_CHUNK_SIZE);
        read = co_await std::move(reading);
        input = ReaderInput::returned(read.kind, read.code);
        break;
      }
      case ReaderAction::ReadWatched: {
        if (!watch) watch.emplace(strand, interrupt_read_on_signal(in.reset, in.stop, in.recv.interrupter()));
        auto reading = in.recv.read_unless_interrupted(READ_CHUNK_SIZE);
        std::optional<quic::ReadResult> got = co_await std::move(reading);
        if (got) {
          read = std::move(*got);
          input = ReaderInput::returned(read.kind, read.code);
        } else {
          input = ReaderInput::of(ReaderInput::Kind::Interrupted, in.recv.readable());
        }
        break;
      }
      case ReaderAction::ReadRacing: {
        auto woken = co_await first_of(BranchOrder::Fixed, in.reset.changed(), in.stop.changed(),
                                       in.recv.read(READ_CHUNK_SIZE));
        if (woken.index() == 0) {
          input = ReaderInput::of(ReaderInput::Kind::ResetWoke);
        } else if (woken.index() == 1) {
          input = ReaderInput::of(ReaderInput::Kind::StopWoke);
        } else {
          read = std::move(std::get<2>(woken));
          input = ReaderInput::returned(read.kind, read.code);
        }
        break;
      }
      case ReaderAction::QueueData: {
        // The transport's bytes become the payload as they are: at most
        // READ_CHUNK_SIZE, copied once more into the host's buffer.
        auto queueing = queue_data_event(in, 0, std::move(read.data));
        const bool queued = co_await std::move(queueing);
        input = ReaderInput::of(queued ? ReaderInput::Kind::Queued : ReaderInput::Kind::NotQueued,
                                queued && in.recv.readable());
        break;
      }
      case ReaderAction::QueueEnd: {
        auto queueing = queue_data_event(in, HALVORA_QUIC_EVENT_FLAG_FIN, {});
        const bool queued = co_await std::move(queueing);
        input = ReaderInput::of(queued ? ReaderInput::Kind::Queued : ReaderInput::Kind::NotQueued);
        break;
      }
      case ReaderAction::StopWithResetCode:
        in.recv.stop(clamp_application_code(in.entry->reset_code.load()));
        co_return step.end;
      case ReaderAction::StopWithoutCode:
        in.recv.stop(0);
        co_return step.end;
      case ReaderAction::End:
        co_return step.end;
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
  // Made outside the co_await: g++ 12 coroutine bug, see docs/compiler-notes.md.
  auto driving = drive_stream(std::move(inputs), std::move(view));
  const std::uint64_t code = co_await std::move(driving);
  // Does nothing when the stream was torn down before: that code stands.
  if (code == 1)
    teardown_failed_stream(*shared, *entry);
  else
    teardown_stream(*shared, *entry, code);
}

}  // namespace hq::runtime

#include "pipe_session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "cli_error.h"
#include "stream_sender.h"

namespace hq_tool {

namespace {

constexpr std::size_t kReadChunk = 65536;
// Close codes this tool sends.
constexpr std::uint64_t kCodeDone = 0;
constexpr std::uint64_t kCodeFailed = 1;
constexpr std::uint64_t kCodeBusy = 2;
// A peer's TLS alert bad_certificate (42), as a QUIC transport error code.
constexpr std::uint64_t kCodeKeyRefused = 0x100 + 42;
// How often the event loop looks at the stdin pump between events.
constexpr std::int32_t kEventWaitMs = 100;
// A stream that ends with its connection is followed at once by the
// connection's own close, whose reason says more; this long it may take.
constexpr auto kConnectionCloseGrace = std::chrono::seconds(1);

volatile sig_atomic_t interrupt_signal = 0;

void note_interrupt(int signal_number) { interrupt_signal = signal_number; }

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads stdin on its own thread and queues it on the stream. A listener
// sends its end-of-stream only once the peer's has arrived.
class StdinPump {
 public:
  StdinPump(halvora_quic_runtime* runtime, std::uint64_t stream, bool hold_fin_for_peer)
      : runtime_(runtime),
        stream_(stream),
        hold_fin_(hold_fin_for_peer),
        thread_([this] { run_thread_body([this] { run(); }); }) {}

  ~StdinPump() {
    stop_.store(true);
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
    thread_.join();
  }

  void peer_finished() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer_finished_ = true;
    }
    wake_.notify_all();
  }

  // Empty while all is well; the reason once stdin or the stream failed.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void fail(std::string reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = std::move(reason);
  }

  bool send(const std::uint8_t* data, std::size_t length, bool fin) {
    SendOutcome outcome =
        send_with_retry(runtime_, stream_, data, static_cast<std::int32_t>(length), fin, &stop_);
    if (outcome == SendOutcome::kStreamGone) fail("the stream no longer takes bytes");
    return outcome == SendOutcome::kQueued;
  }

  void run() {
    std::vector<std::uint8_t> buffer(kReadChunk);
    while (!stop_.load()) {
      // Poll first, so that a stop is noticed while stdin is quiet.
      pollfd input{STDIN_FILENO, POLLIN, 0};
      int ready = ::poll(&input, 1, kEventWaitMs);
      if (ready < 0 && errno != EINTR) {
        fail(std::string("cannot read stdin: ") + std::strerror(errno));
        return;
      }
      if (ready <= 0) continue;
      ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail(std::string("cannot read stdin: ") + std::strerror(errno));
        return;
      }
      if (got > 0) {
        if (!send(buffer.data(), static_cast<std::size_t>(got), false)) return;
        continue;
      }
      if (hold_fin_) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return peer_finished_ || stop_.load(); });
        if (!peer_finished_) return;
      }
      send(nullptr, 0, true);
      return;
    }
  }

  halvora_quic_runtime* runtime_;
  std::uint64_t stream_;
  bool hold_fin_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool peer_finished_ = false;
  std::string failure_;
  std::thread thread_;  // last: starts once everything above exists
};

std::string describe_close(const EventView& event) {
  std::string reason = event.payload_text();
  if (reason.empty()) reason = "no reason given";
  return reason + " (code " + std::to_string(event.record.code) + ")";
}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return interrupt_signal != 0; }

int run_pipe_session(const Runtime& runtime, EventPump& events, PipeRole role, PipeConnection peer) {
  halvora_quic_runtime* rt = runtime.get();
  const bool listening = role == PipeRole::kListening;
  bool peer_finished = false;
  bool opening_pending = listening;  // the connector's kStreamOpening not yet read
  bool closing = false;              // we closed the connection ourselves after a clean end
  std::string failure;
  std::string stream_failure;  // a reset stream, reported unless the connection's close follows
  std::chrono::steady_clock::time_point stream_failure_due;
  std::unique_ptr<StdinPump> pump;
  if (peer.stream != 0) pump = std::make_unique<StdinPump>(rt, peer.stream, listening);

  auto fail_and_close = [&](const std::string& reason) {
    if (failure.empty()) failure = reason;
    if (!closing) {
      closing = true;
      pump.reset();
      halvora_quic_connection_close(rt, peer.connection, kCodeFailed, failure.c_str());
    }
  };

  for (;;) {
    if (interrupted() && !closing) fail_and_close("interrupted");
    if (pump && !closing) {
      if (std::string pump_failure = pump->failure(); !pump_failure.empty()) fail_and_close(pump_failure);
    }
    if (!stream_failure.empty() && !closing && std::chrono::steady_clock::now() >= stream_failure_due)
      fail_and_close(stream_failure);
    std::optional<EventView> event = events.next(kEventWaitMs);
    if (!event) continue;
    const halvora_quic_event& record = event->record;
    if (record.connection != peer.connection) {
      // A second peer while this one is served.
      if (record.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) {
        halvora_quic_connection_close(rt, record.connection, kCodeBusy, "busy with another peer");
      }
      continue;
    }
    switch (record.kind) {
      case HALVORA_QUIC_EVENT_STREAM_OPENED:
        if (peer.stream == 0 && (record.flags & HALVORA_QUIC_EVENT_FLAG_UNIDIRECTIONAL) == 0) {
          peer.stream = record.stream;
          pump = std::make_unique<StdinPump>(rt, peer.stream, listening);
        } else {
          halvora_quic_stream_close(rt, record.stream, kCodeBusy);
        }
        break;
      case HALVORA_QUIC_EVENT_STREAM_DATA: {
        if (record.stream != peer.stream) break;
        std::span<const std::uint8_t> bytes = event->payload;
        if (opening_pending) {
          if (bytes.empty() || bytes.front() != kStreamOpening) {
            fail_and_close("the peer did not begin the stream the way halvora-quic connect does");
            break;
          }
          opening_pending = false;
          bytes = bytes.subspan(1);
        }
        if (record.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
          peer_finished = true;
          if (listening) {
            pump->peer_finished();
          } else if (!closing) {
            // The listener ends its side only after reading ours: both
            // directions are through.
            closing = true;
            pump.reset();
            halvora_quic_connection_close(rt, peer.connection, kCodeDone, "done");
          }
        } else if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
          fail_and_close(std::string("cannot write to stdout: ") + std::strerror(errno));
        }
        break;
      }
      case HALVORA_QUIC_EVENT_STREAM_CLOSED:
        if (record.stream == peer.stream && record.code != 0 && stream_failure.empty()) {
          stream_failure = "the stream was reset (code " + std::to_string(record.code) + ")";
          stream_failure_due = std::chrono::steady_clock::now() + kConnectionCloseGrace;
          pump.reset();
        }
        break;
      case HALVORA_QUIC_EVENT_CONNECTION_CLOSED: {
        pump.reset();
        if (closing && failure.empty()) return 0;
        // The connecting side closes with code 0 only once it has read our
        // end-of-stream, which we send only after reading its own.
        if (listening && peer_finished && record.code == kCodeDone) return 0;
        // Our own close carries our reason; any other close says more
        // than what we noticed of it (a stream ends with its connection).
        if (!failure.empty() && event->payload_text() == failure) {
          std::fprintf(stderr, "halvora-quic: %s: %s\n", peer.peer_name.c_str(), failure.c_str());
        } else {
          const std::string note = record.code == kCodeKeyRefused ? peer.refused_key_note : "";
          std::fprintf(stderr, "halvora-quic: connection to %s ended: %s%s\n", peer.peer_name.c_str(),
                       describe_close(*event).c_str(), note.c_str());
        }
        return 1;
      }
      default:
        break;
    }
  }
}

}  // namespace hq_tool

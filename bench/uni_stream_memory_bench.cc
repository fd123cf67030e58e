// Memory a receiver keeps per finished peer-opened unidirectional stream,
// through the C interface: a client process opens N streams of 100 bytes
// with their end on one connection (at most 256 at a time), and the server
// process, this one, reads them all. Reports the server's resident set
// growth per stream between the warm-up and the last stream, while the
// connection is still open, and the growth of the heap in use (glibc's
// count, which page granularity does not blur).
//
//   hq_uni_stream_memory_bench [STREAMS=100000] [WARM_UP=10000]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvora_quic.h"

namespace {

// The client's limit on streams open at once: it opens this many on connecting, then one for each
// that closes.
constexpr int kWindow = 256;
constexpr int kMessageSize = 100;

// The second field of statm is the resident set in pages, so 2000 pages of 4096 bytes give
// 8192000. Returns 0 if the file cannot be read.
std::uint64_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Bytes in allocated malloc blocks. The fields of mallinfo2 are size_t, so large heaps do not wrap
// as with the int fields of mallinfo.
std::uint64_t heap_in_use() { return mallinfo2().uordblks; }

// Binds to port 0 and hands the port chosen back through `port`, if given. The fill value makes
// the seed, so the two processes pass different ones to get different identities. Failure ends the
// process.
std::uint64_t open_endpoint(halvora_quic_runtime* runtime, std::uint8_t fill, bool accept,
                            std::uint16_t* port) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  std::uint64_t handle = 0;
  if (halvora_quic_endpoint_open(runtime, "127.0.0.1:0", seed.data(), accept, 1, nullptr, 0, &handle, port,
                                 nullptr) != HALVORA_QUIC_OK) {
    std::fprintf(stderr, "endpoint_open failed\n");
    std::exit(2);
  }
  return handle;
}

// Reuses one payload buffer, so an event's data lasts until the next call and polling adds no heap
// growth of its own. A timeout and an error both return false; callers retry until their deadline.
struct Poller {
  halvora_quic_runtime* runtime;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(1 << 17);
  bool next(halvora_quic_event& event, int timeout_ms) {
    std::uint32_t length = 0;
    return halvora_quic_next_event(runtime, timeout_ms, &event, payload.data(),
                                   static_cast<std::int32_t>(payload.size()),
                                   &length) == HALVORA_QUIC_EVENT_READY;
  }
};

// The sending process: opens `streams` streams, a window at a time, and
// leaves once the server closes the connection.
int run_client(std::uint16_t server_port, int streams) {
  halvora_quic_runtime* runtime = nullptr;
  if (halvora_quic_runtime_open(&runtime) != HALVORA_QUIC_OK) return 2;
  const std::uint64_t endpoint = open_endpoint(runtime, 2, false, nullptr);
  std::uint64_t connection = 0;
  const std::string remote = "127.0.0.1:" + std::to_string(server_port);
  if (halvora_quic_connection_open(runtime, endpoint, remote.c_str(), nullptr, nullptr, &connection) != 0)
    return 2;
  const std::vector<std::uint8_t> message(kMessageSize, 7);
  int opened = 0;
  // Opens a one-way stream (the 0) and sends the whole message with its end (the 1). A stream is
  // counted when both calls succeed.
  const auto open_one = [&] {
    std::uint64_t stream = 0;
    if (halvora_quic_stream_open(runtime, connection, 0, &stream) != HALVORA_QUIC_OK ||
        halvora_quic_stream_send(runtime, stream, message.data(), kMessageSize, 1) != HALVORA_QUIC_OK)
      return false;
    ++opened;
    return true;
  };
  Poller poller{runtime};
  halvora_quic_event event{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int rc = 1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!poller.next(event, 1000)) continue;
    if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED) {
      // Fills the window once; with 1000 streams, 256 open here and the other 744 follow one by
      // one as streams close. A failed open stops the loop.
      while (opened < kWindow && opened < streams && open_one()) {
      }
    } else if (event.kind == HALVORA_QUIC_EVENT_STREAM_CLOSED) {
      if (opened < streams) open_one();
    } else if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      // Any close counts as success here; whether all streams arrived is judged by the server.
      rc = 0;
      break;
    }
  }
  halvora_quic_runtime_close(runtime);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int warm_up = argc > 2 ? std::atoi(argv[2]) : 10000;
  // The results are divided by streams - warm_up, which must be positive.
  if (streams <= warm_up || warm_up < 0) {
    std::fprintf(stderr, "usage: %s [STREAMS] [WARM_UP < STREAMS]\n", argv[0]);
    return 2;
  }
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return 2;
  // The fork comes before any runtime is opened, because it carries just the calling thread into
  // the child. Each process then opens its own.
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // While the child held its own write end, its read could not see end of file if the parent
    // quit before sending the port.
    close(port_pipe[1]);
    std::uint16_t port = 0;
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) _exit(2);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(run_client(port, streams));
  }
  close(port_pipe[0]);

  halvora_quic_runtime* runtime = nullptr;
  if (halvora_quic_runtime_open(&runtime) != HALVORA_QUIC_OK) return 2;
  std::uint16_t port = 0;
  open_endpoint(runtime, 1, true, &port);
  if (write(port_pipe[1], &port, sizeof port) != sizeof port) return 2;
  close(port_pipe[1]);

  Poller poller{runtime};
  halvora_quic_event event{};
  std::uint64_t connection = 0;
  int finished = 0;
  std::uint64_t rss_warm = 0;
  std::uint64_t heap_warm = 0;
  const auto started = std::chrono::steady_clock::now();
  auto warm_at = started;
  const auto deadline = started + std::chrono::minutes(5);
  while (finished < streams && std::chrono::steady_clock::now() < deadline) {
    if (!poller.next(event, 1000)) continue;
    if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED) {
      connection = event.connection;
    } else if (event.kind == HALVORA_QUIC_EVENT_STREAM_DATA && (event.flags & HALVORA_QUIC_EVENT_FLAG_FIN)) {
      // The baseline is taken after the warm-up, so that memory allocated once for the connection,
      // pools and buffers does not count against the streams.
      if (++finished == warm_up) {
        rss_warm = rss_bytes();
        heap_warm = heap_in_use();
        warm_at = std::chrono::steady_clock::now();
      }
    } else if (event.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
      break;
    }
  }
  // Both readings come before the close below, which may release what the connection still holds.
  const std::uint64_t rss_end = rss_bytes();
  const std::uint64_t heap_end = heap_in_use();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm_at).count();
  // This close is what lets the client leave its loop, so it must precede waitpid. The runtime
  // stays open until the client has gone, so that the close can reach it.
  if (connection) halvora_quic_connection_close(runtime, connection, 0, "done");
  int status = 0;
  waitpid(child, &status, 0);
  halvora_quic_runtime_close(runtime);
  if (finished < streams) {
    std::fprintf(stderr, "only %d of %d streams finished\n", finished, streams);
    return 1;
  }
  // Converting before subtracting keeps a shrinking set negative instead of wrapping. Growth of
  // 9437184 bytes over 90000 streams prints as 104.9.
  const double per_stream =
      (static_cast<double>(rss_end) - static_cast<double>(rss_warm)) / static_cast<double>(streams - warm_up);
  const double heap_per_stream = (static_cast<double>(heap_end) - static_cast<double>(heap_warm)) /
                                 static_cast<double>(streams - warm_up);
  std::printf(
      "{\"streams\": %d, \"warm_up\": %d, \"rss_warm_kib\": %llu, \"rss_end_kib\": %llu, "
      "\"rss_bytes_per_stream\": %.1f, \"heap_bytes_per_stream\": %.1f, \"streams_per_s\": %.0f}\n",
      streams, warm_up, static_cast<unsigned long long>(rss_warm / 1024),
      static_cast<unsigned long long>(rss_end / 1024), per_stream, heap_per_stream,
      (streams - warm_up) / seconds);
  // The client's failure fails the run even when all streams were counted.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

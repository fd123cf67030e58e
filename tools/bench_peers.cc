#include "bench_peers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli_error.h"
#include "stream_sender.h"

namespace hq_tool {

namespace {

Seed fresh_seed() {
  Seed seed;
  if (halvora_quic_generate_seed(seed.data()) != HALVORA_QUIC_OK) throw CliError("no random seed");
  return seed;
}

std::int32_t remaining_ms(BenchClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now()).count();
  return static_cast<std::int32_t>(std::clamp<long long>(left, 1, 1000));
}

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

}  // namespace

BenchServer::BenchServer(ServeMode mode) : mode_(mode), seed_(fresh_seed()) {
  halvora_quic_peer_id_from_seed(seed_.data(), peer_id_.data(), nullptr);
  std::uint16_t port = 0;
  if (halvora_quic_endpoint_open(runtime_.get(), "127.0.0.1:0", seed_.data(), true, 1, nullptr, 0, &endpoint_,
                                 &port, nullptr) != HALVORA_QUIC_OK) {
    throw CliError("bench server: " + runtime_.last_error());
  }
  address_ = "127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { run_thread_body([this] { serve(); }); });
}

BenchServer::~BenchServer() {
  stop_.store(true);
  thread_.join();
}

void BenchServer::serve() {
  while (!stop_.load()) {
    if (std::optional<EventView> event = events_.next(50)) on_event(*event);
  }
}

void BenchServer::on_event(const EventView& event) {
  const halvora_quic_event& r = event.record;
  halvora_quic_runtime* rt = runtime_.get();
  switch (r.kind) {
    case HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED:
      accepted_.fetch_add(1);
      break;
    case HALVORA_QUIC_EVENT_DATAGRAM:
      datagrams_.fetch_add(1, std::memory_order_relaxed);
      break;
    case HALVORA_QUIC_EVENT_STREAM_DATA: {
      bool fin = (r.flags & HALVORA_QUIC_EVENT_FLAG_FIN) != 0;
      const std::uint8_t* data = event.payload.data();
      std::int32_t length = static_cast<std::int32_t>(event.payload.size());
      if (mode_ == ServeMode::kCountBytes) {
        if (!fin) {
          counted_[r.stream] += event.payload.size();
          break;
        }
        std::uint8_t answer[8];
        put_u64(answer, counted_[r.stream]);
        counted_.erase(r.stream);
        send_with_retry(rt, r.stream, answer, sizeof answer, true, &stop_);
      } else if (mode_ == ServeMode::kEcho) {
        send_with_retry(rt, r.stream, fin ? nullptr : data, fin ? 0 : length, fin, &stop_);
      } else if (mode_ == ServeMode::kEchoAtEnd) {
        std::vector<std::uint8_t>& gathered = gathered_[r.stream];
        if (!fin) {
          gathered.insert(gathered.end(), data, data + length);
          break;
        }
        send_with_retry(rt, r.stream, gathered.data(), static_cast<std::int32_t>(gathered.size()), true,
                        &stop_);
        gathered_.erase(r.stream);
      }
      break;
    }
    case HALVORA_QUIC_EVENT_STREAM_CLOSED:
      counted_.erase(r.stream);
      gathered_.erase(r.stream);
      break;
    default:
      break;
  }
}

BenchClient::BenchClient() : seed_(fresh_seed()) {
  if (halvora_quic_endpoint_open(runtime_.get(), "127.0.0.1:0", seed_.data(), false, 1, nullptr, 0,
                                 &endpoint_, nullptr, nullptr) != HALVORA_QUIC_OK) {
    throw CliError("bench client: " + runtime_.last_error());
  }
}

BenchClient::~BenchClient() = default;

std::uint64_t BenchClient::start_connection(const BenchServer& server) {
  std::uint64_t connection = 0;
  if (halvora_quic_connection_open(runtime_.get(), endpoint_, server.address().c_str(), nullptr,
                                   server.peer_id().data(), &connection) != HALVORA_QUIC_OK) {
    throw CliError("bench client: cannot start a connection: " + runtime_.last_error());
  }
  return connection;
}

std::uint64_t BenchClient::connect(const BenchServer& server, BenchClock::time_point deadline) {
  std::uint64_t connection = start_connection(server);
  EventView event = wait_for(
      [&](const EventView& e) {
        return e.record.connection == connection &&
               (e.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CONNECTED ||
                e.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED);
      },
      deadline, "the handshake");
  if (event.record.kind == HALVORA_QUIC_EVENT_CONNECTION_CLOSED) {
    throw CliError("bench client: connection failed: " + event.payload_text());
  }
  return connection;
}

EventView BenchClient::wait_for(const std::function<bool(const EventView&)>& accept,
                                BenchClock::time_point deadline, const char* waiting_for) {
  while (BenchClock::now() < deadline) {
    std::optional<EventView> event = events_.next(remaining_ms(deadline));
    if (event && accept(*event)) return *event;
  }
  throw CliError(std::string("bench: timed out waiting for ") + waiting_for);
}

std::vector<std::uint8_t> BenchClient::read_stream(std::uint64_t stream, std::size_t need,
                                                   BenchClock::time_point deadline, bool* finished) {
  std::vector<std::uint8_t> bytes;
  if (finished != nullptr) *finished = false;
  while (bytes.size() < need) {
    EventView event = wait_for(
        [&](const EventView& e) {
          return e.record.stream == stream && (e.record.kind == HALVORA_QUIC_EVENT_STREAM_DATA ||
                                               e.record.kind == HALVORA_QUIC_EVENT_STREAM_CLOSED);
        },
        deadline, "stream data");
    if (event.record.kind == HALVORA_QUIC_EVENT_STREAM_CLOSED) {
      throw CliError("bench: stream closed early (code " + std::to_string(event.record.code) + ")");
    }
    if (event.record.flags & HALVORA_QUIC_EVENT_FLAG_FIN) {
      if (finished != nullptr) *finished = true;
      break;
    }
    bytes.insert(bytes.end(), event.payload.begin(), event.payload.end());
  }
  return bytes;
}

void BenchClient::send(std::uint64_t stream, const std::uint8_t* data, std::size_t length, bool fin) {
  if (send_with_retry(runtime_.get(), stream, data, static_cast<std::int32_t>(length), fin) !=
      SendOutcome::kQueued) {
    throw CliError("bench: the stream stopped taking bytes");
  }
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace hq_tool

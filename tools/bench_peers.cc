#include "bench_peers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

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

// A seed anyone can derive from its name.
Seed named_seed(std::string_view name) {
  Seed seed;
  const std::string text = "halvora-quic bench identity: " + std::string(name);
  // Every character counts, in every byte.
  std::uint8_t mixed = 0;
  for (std::size_t i = 0; i < 32 + text.size(); ++i) {
    mixed = static_cast<std::uint8_t>(mixed * 31 + text[i % text.size()] + i);
    seed.data()[i % 32] ^= mixed;
  }
  return seed;
}

constexpr ServeMode kClientModes[] = {ServeMode::kCountBytes, ServeMode::kEcho, ServeMode::kEchoAtEnd,
                                      ServeMode::kCountDatagrams, ServeMode::kIdle};

}  // namespace

Seed bench_server_seed() { return named_seed("server"); }

Seed bench_client_seed(ServeMode mode) {
  return named_seed("client " + std::to_string(static_cast<int>(mode)));
}

PeerId peer_id_of(const Seed& seed) {
  PeerId id{};
  halvora_quic_peer_id_from_seed(seed.data(), id.data(), nullptr);
  return id;
}

BenchServer::BenchServer(ServeMode mode) : mode_(mode), seed_(fresh_seed()) { open("127.0.0.1:0"); }

BenchServer::BenchServer(const std::string& listen) : mode_(ServeMode::kIdle), seed_(bench_server_seed()) {
  for (ServeMode mode : kClientModes) modes_by_peer_[peer_id_of(bench_client_seed(mode))] = mode;
  open(listen.c_str());
}

void BenchServer::open(const char* listen) {
  peer_id_ = peer_id_of(seed_);
  std::uint16_t port = 0;
  if (halvora_quic_endpoint_open(runtime_.get(), listen, seed_.data(), true, 1, nullptr, 0, &endpoint_, &port,
                                 nullptr) != HALVORA_QUIC_OK) {
    throw CliError("bench server: " + runtime_.last_error());
  }
  const std::string host(listen);
  address_ = host.substr(0, host.rfind(':')) + ":" + std::to_string(port);
  thread_ = std::thread([this] { run_thread_body([this] { serve(); }); });
}

ServeMode BenchServer::mode_of(std::uint64_t connection) const {
  if (modes_by_peer_.empty()) return mode_;
  auto found = modes_.find(connection);
  return found == modes_.end() ? ServeMode::kIdle : found->second;
}

void BenchServer::count_datagram(std::uint64_t connection) {
  datagrams_.fetch_add(1, std::memory_order_relaxed);
  if (modes_by_peer_.empty()) return;
  // A client in another process learns its connection's count from the
  // datagrams sent back now and then.
  const std::uint64_t count = ++datagrams_by_connection_[connection];
  if (count % kDatagramCountEvery != 0) return;
  std::uint8_t answer[8];
  put_u64(answer, count);
  halvora_quic_connection_send_datagram(runtime_.get(), connection, answer, sizeof answer);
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
      if (!modes_by_peer_.empty()) {
        PeerId peer{};
        std::copy(std::begin(r.peer_id), std::end(r.peer_id), peer.begin());
        auto found = modes_by_peer_.find(peer);
        if (found != modes_by_peer_.end()) modes_[r.connection] = found->second;
      }
      accepted_.fetch_add(1);
      break;
    case HALVORA_QUIC_EVENT_CONNECTION_CLOSED:
      modes_.erase(r.connection);
      datagrams_by_connection_.erase(r.connection);
      break;
    case HALVORA_QUIC_EVENT_DATAGRAM:
      count_datagram(r.connection);
      break;
    case HALVORA_QUIC_EVENT_STREAM_DATA: {
      bool fin = (r.flags & HALVORA_QUIC_EVENT_FLAG_FIN) != 0;
      const std::uint8_t* data = event.payload.data();
      std::int32_t length = static_cast<std::int32_t>(event.payload.size());
      const ServeMode mode = mode_of(r.connection);
      if (mode == ServeMode::kCountDatagrams) {
        // The client's request for the final count.
        if (!fin) break;
        std::uint8_t answer[8];
        put_u64(answer, datagrams_by_connection_[r.connection]);
        send_with_retry(rt, r.stream, answer, sizeof answer, true, &stop_);
      } else if (mode == ServeMode::kCountBytes) {
        if (!fin) {
          counted_[r.stream] += event.payload.size();
          break;
        }
        std::uint8_t answer[8];
        put_u64(answer, counted_[r.stream]);
        counted_.erase(r.stream);
        send_with_retry(rt, r.stream, answer, sizeof answer, true, &stop_);
      } else if (mode == ServeMode::kEcho) {
        send_with_retry(rt, r.stream, fin ? nullptr : data, fin ? 0 : length, fin, &stop_);
      } else if (mode == ServeMode::kEchoAtEnd) {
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

BenchClient::BenchClient(ServeMode mode) : seed_(bench_client_seed(mode)) {
  if (halvora_quic_endpoint_open(runtime_.get(), "127.0.0.1:0", seed_.data(), false, 1, nullptr, 0,
                                 &endpoint_, nullptr, nullptr) != HALVORA_QUIC_OK) {
    throw CliError("bench client: " + runtime_.last_error());
  }
}

BenchClient::~BenchClient() = default;

std::uint64_t BenchClient::start_connection(const BenchTarget& server) {
  std::uint64_t connection = 0;
  if (halvora_quic_connection_open(runtime_.get(), endpoint_, server.address.c_str(), nullptr,
                                   server.peer_id.data(), &connection) != HALVORA_QUIC_OK) {
    throw CliError("bench client: cannot start a connection: " + runtime_.last_error());
  }
  return connection;
}

std::uint64_t BenchClient::connect(const BenchTarget& server, BenchClock::time_point deadline) {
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

BenchFarEnd::BenchFarEnd(const BenchSettings& settings, ServeMode mode) {
  if (settings.remote) {
    target_ = *settings.remote;
    return;
  }
  local_ = std::make_unique<BenchServer>(mode);
  target_ = local_->target();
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

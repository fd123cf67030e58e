#include "support/c_host.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace hq::testing {

SeedBytes seed_of_fill(std::uint8_t fill) {
  SeedBytes seed;
  seed.fill(fill);
  return seed;
}

CHost::CHost() {
  if (halvora_quic_runtime_open(&runtime_) != HALVORA_QUIC_OK)
    throw std::runtime_error("runtime_open failed");
  poller_ = std::thread([this] { poll(); });
}

CHost::~CHost() { close_runtime(); }

void CHost::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::uint64_t CHost::open_endpoint(const SeedBytes& seed, bool accept, std::uint16_t* port_out,
                                   const std::string& bind) {
  std::lock_guard lock(register_mutex_);
  std::uint64_t endpoint = 0;
  if (halvora_quic_endpoint_open(runtime_, bind.c_str(), seed.data(), accept, 1, nullptr, 0, &endpoint,
                                 port_out, nullptr) != HALVORA_QUIC_OK) {
    return 0;
  }
  checker_.endpoint_opened(endpoint);
  return endpoint;
}

std::uint64_t CHost::connect(std::uint64_t endpoint, const std::string& remote) {
  std::lock_guard lock(register_mutex_);
  std::uint64_t connection = 0;
  if (halvora_quic_connection_open(runtime_, endpoint, remote.c_str(), nullptr, nullptr, &connection) !=
      HALVORA_QUIC_OK) {
    return 0;
  }
  checker_.connection_opened(endpoint, connection);
  return connection;
}

std::uint64_t CHost::open_stream(std::uint64_t connection, bool bidirectional) {
  std::lock_guard lock(register_mutex_);
  std::uint64_t stream = 0;
  if (halvora_quic_stream_open(runtime_, connection, bidirectional ? 1 : 0, &stream) != HALVORA_QUIC_OK)
    return 0;
  checker_.stream_opened(connection, stream, bidirectional);
  return stream;
}

bool CHost::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto seen = generation_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Conditions may also change without an event (a call's effect), so
    // look again at least every 50 ms.
    changed_.wait_until(lock,
                        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                        [&] { return generation_ != seen; });
  }
}

void CHost::pause() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  changed_.wait(lock, [&] { return poller_idle_ || stop_; });
}

void CHost::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

void CHost::close_runtime() {
  {
    std::lock_guard lock(mutex_);
    if (runtime_ == nullptr) return;
    stop_ = true;
    changed_.notify_all();
  }
  // The poller leaves its wait once the runtime refuses calls.
  halvora_quic_runtime_close(runtime_);
  poller_.join();
  runtime_ = nullptr;
}

void CHost::poll() {
  std::vector<std::uint8_t> payload(65536);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (paused_ && !stop_) {
        poller_idle_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !paused_ || stop_; });
        poller_idle_ = false;
      }
      if (stop_) return;
    }
    halvora_quic_event event{};
    std::uint32_t len = 0;
    const auto r = halvora_quic_next_event(runtime_, 50, &event, payload.data(),
                                           static_cast<std::int32_t>(payload.size()), &len);
    if (r == HALVORA_QUIC_ERR_INVALID) return;  // closing
    if (r == HALVORA_QUIC_BUFFER_TOO_SMALL) {
      payload.resize(len);
      continue;
    }
    if (r != HALVORA_QUIC_EVENT_READY) continue;
    std::span<const std::uint8_t> bytes(payload.data(), len);
    { std::lock_guard registering(register_mutex_); }
    checker_.consume(event, bytes);
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(event, bytes);
    std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
  }
}

namespace {

std::uint64_t status_field_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name + ":") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

}  // namespace

std::uint64_t current_rss_kib() { return status_field_kib("VmRSS"); }
std::uint64_t peak_rss_kib() { return status_field_kib("VmHWM"); }

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace hq::testing

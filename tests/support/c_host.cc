#include "support/c_host.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace hq::testing {

std::string CRuntime::last_error(std::int32_t* result) const {
  std::vector<char> buffer(4096);
  const int n = halvora_quic_last_error(runtime_, buffer.data(), static_cast<std::int32_t>(buffer.size()));
  if (result != nullptr) *result = n;
  return n <= 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(n));
}

OpenedEndpoint CRuntime::open_endpoint(const EndpointOptions& options) const {
  std::vector<std::uint8_t> allowed;
  for (const auto& id : options.allowed) allowed.insert(allowed.end(), id.begin(), id.end());
  OpenedEndpoint opened;
  opened.result = halvora_quic_endpoint_open(
      runtime_, options.bind.c_str(), options.seed.data(), options.accept, options.trust_mode,
      allowed.empty() ? nullptr : allowed.data(), static_cast<std::int32_t>(options.allowed.size()),
      &opened.handle, &opened.port, options.alpn);
  return opened;
}

std::uint64_t CRuntime::connect(std::uint64_t endpoint, const std::string& remote,
                                const PeerIdBytes* expected, std::int32_t* result) const {
  std::uint64_t connection = 0;
  const auto r = halvora_quic_connection_open(runtime_, endpoint, remote.c_str(), nullptr,
                                              expected ? expected->data() : nullptr, &connection);
  if (result != nullptr) *result = r;
  return r == HALVORA_QUIC_OK ? connection : 0;
}

std::uint64_t CRuntime::open_stream(std::uint64_t connection, bool bidirectional,
                                    std::int32_t* result) const {
  std::uint64_t stream = 0;
  const auto r = halvora_quic_stream_open(runtime_, connection, bidirectional ? 1 : 0, &stream);
  if (result != nullptr) *result = r;
  return r == HALVORA_QUIC_OK ? stream : 0;
}

CHost::CHost() {
  if (runtime_.open_result() != HALVORA_QUIC_OK) throw std::runtime_error("runtime_open failed");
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
  const auto opened = runtime_.open_endpoint({.seed = seed, .accept = accept, .bind = bind});
  if (opened.result != HALVORA_QUIC_OK) return 0;
  if (port_out != nullptr) *port_out = opened.port;
  checker_.endpoint_opened(opened.handle);
  return opened.handle;
}

std::uint64_t CHost::connect(std::uint64_t endpoint, const std::string& remote) {
  std::lock_guard lock(register_mutex_);
  const auto connection = runtime_.connect(endpoint, remote);
  if (connection != 0) checker_.connection_opened(endpoint, connection);
  return connection;
}

std::uint64_t CHost::open_stream(std::uint64_t connection, bool bidirectional) {
  std::lock_guard lock(register_mutex_);
  const auto stream = runtime_.open_stream(connection, bidirectional);
  if (stream != 0) checker_.stream_opened(connection, stream, bidirectional);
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
    if (runtime_.get() == nullptr) return;
    stop_ = true;
    changed_.notify_all();
  }
  // The poller leaves its wait once the runtime refuses calls.
  halvora_quic_runtime_close(runtime_.get());
  poller_.join();
  runtime_.forget();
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
    const auto r = runtime_.next_event(std::chrono::milliseconds(50), event, payload, len);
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

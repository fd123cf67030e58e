#include "base/recycled_buffers.h"

#include <mutex>

#include "base/brief_lock.h"

namespace hq::base {

namespace {

struct Cache {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> buffers;
  Cache() { buffers.reserve(kMaxRecycledBuffers); }
};

Cache& cache() {
  // Never destroyed: worker threads may still release buffers while the
  // process runs its exit handlers.
  static Cache* const instance = new Cache;
  return *instance;
}

}  // namespace

std::vector<std::uint8_t> take_recycled_buffer() {
  Cache& c = cache();
  {
    auto lock = lock_briefly(c.mutex);
    if (!c.buffers.empty()) {
      std::vector<std::uint8_t> buffer = std::move(c.buffers.back());
      c.buffers.pop_back();
      return buffer;
    }
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kRecycledBufferSize);
  return buffer;
}

void recycle_buffer(std::vector<std::uint8_t> buffer) noexcept {
  if (buffer.capacity() != kRecycledBufferSize) return;
  buffer.clear();
  Cache& c = cache();
  auto lock = lock_briefly(c.mutex);
  // The vector was reserved for kMaxRecycledBuffers entries: this never allocates.
  if (c.buffers.size() < kMaxRecycledBuffers) c.buffers.push_back(std::move(buffer));
}

std::size_t recycled_buffers_cached() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.buffers.size();
}

}  // namespace hq::base

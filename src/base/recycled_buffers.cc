#include "base/recycled_buffers.h"

#include <mutex>

#include "base/brief_lock.h"

namespace hq::base {

namespace {

class Cache {
 public:
  Cache(std::size_t buffer_size, std::size_t max_buffers)
      : buffer_size_(buffer_size), max_buffers_(max_buffers) {
    buffers_.reserve(max_buffers);
  }

  std::vector<std::uint8_t> take() {
    {
      auto lock = lock_briefly(mutex_);
      if (!buffers_.empty()) {
        std::vector<std::uint8_t> buffer = std::move(buffers_.back());
        buffers_.pop_back();
        return buffer;
      }
    }
    std::vector<std::uint8_t> buffer;
    buffer.reserve(buffer_size_);
    return buffer;
  }

  // Takes a buffer of this cache's size.
  void keep(std::vector<std::uint8_t>&& buffer) noexcept {
    buffer.clear();
    auto lock = lock_briefly(mutex_);
    // Reserved for max_buffers_ entries: this never allocates.
    if (buffers_.size() < max_buffers_) buffers_.push_back(std::move(buffer));
  }

  std::size_t cached() {
    auto lock = lock_briefly(mutex_);
    return buffers_.size();
  }

 private:
  const std::size_t buffer_size_;
  const std::size_t max_buffers_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

// Never destroyed: worker threads may still release buffers while the
// process runs its exit handlers.
Cache& large_cache() {
  static Cache* const instance = new Cache(kRecycledBufferSize, kMaxRecycledBuffers);
  return *instance;
}

Cache& small_cache() {
  static Cache* const instance = new Cache(kSmallRecycledBufferSize, kMaxSmallRecycledBuffers);
  return *instance;
}

}  // namespace

std::vector<std::uint8_t> take_recycled_buffer() { return large_cache().take(); }

std::vector<std::uint8_t> take_small_recycled_buffer() { return small_cache().take(); }

void recycle_buffer(std::vector<std::uint8_t> buffer) noexcept {
  if (buffer.capacity() == kRecycledBufferSize)
    large_cache().keep(std::move(buffer));
  else if (buffer.capacity() == kSmallRecycledBufferSize)
    small_cache().keep(std::move(buffer));
}

std::size_t recycled_buffers_cached() { return large_cache().cached(); }

std::size_t small_recycled_buffers_cached() { return small_cache().cached(); }

}  // namespace hq::base

#include "quic/connection_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace hq::quic {

namespace {

// Block sizes, header included.
constexpr std::array<std::size_t, 19> kClassSize = {
    32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384};
// Every block starts with a header that names its class, which keeps the
// payload 16-byte aligned, as malloc's is.
constexpr std::size_t kHeader = 16;
constexpr std::uint64_t kFromMalloc = ~std::uint64_t{0};

std::uint64_t& header_of(void* payload) {
  return *reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(payload) - kHeader);
}

// Chunks of finished connections wait here for the next ones, up to a few
// megabytes: mapping and unmapping a chunk for every connection, and
// faulting its pages in again, would cost each handshake more than all of
// its allocations.
class ChunkPool {
 public:
  static ChunkPool& instance() {
    static ChunkPool pool;
    return pool;
  }
  void* take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        void* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    void* c = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return c == MAP_FAILED ? nullptr : c;
  }
  void give(void* chunk, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(chunk);
        return;
      }
    }
    ::munmap(chunk, size);
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::mutex mutex_;
  std::vector<void*> free_;
};

std::size_t class_for(std::size_t total) {
  for (std::size_t c = 0; c < kClassSize.size(); ++c)
    if (total <= kClassSize[c]) return c;
  return kClassSize.size();
}

}  // namespace

ConnectionMemory::ConnectionMemory() {
  mem_.user_data = this;
  mem_.malloc = [](std::size_t size, void* self) {
    return static_cast<ConnectionMemory*>(self)->allocate(size);
  };
  mem_.free = [](void* p, void* self) { static_cast<ConnectionMemory*>(self)->release(p); };
  mem_.calloc = [](std::size_t n, std::size_t size, void* self) -> void* {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = static_cast<ConnectionMemory*>(self)->allocate(n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  };
  mem_.realloc = [](void* p, std::size_t size, void* self) {
    return static_cast<ConnectionMemory*>(self)->reallocate(p, size);
  };
}

ConnectionMemory::~ConnectionMemory() {
  for (void* c : chunks_) ChunkPool::instance().give(c, kChunkSize);
}

void* ConnectionMemory::carve(std::size_t bytes) {
  if (left_ < bytes) {
    void* chunk = ChunkPool::instance().take(kChunkSize);
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
    chunk_bytes_ += kChunkSize;
    // The rest of the old chunk is too small for this block; it stays
    // unused until the connection ends.
    cursor_ = static_cast<std::uint8_t*>(chunk);
    left_ = kChunkSize;
  }
  void* block = cursor_;
  cursor_ += bytes;
  left_ -= bytes;
  return block;
}

void* ConnectionMemory::allocate(std::size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  const std::size_t c = class_for(size + kHeader);
  std::uint8_t* block;
  if (c >= kClasses) {
    // Bigger blocks are rare (ngtcp2's larger buffers) and go to the heap.
    block = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
    if (!block) return nullptr;
    *reinterpret_cast<std::uint64_t*>(block) = kFromMalloc;
    return block + kHeader;
  }
  if (free_[c]) {
    block = reinterpret_cast<std::uint8_t*>(free_[c]) - kHeader;
    free_[c] = free_[c]->next;
  } else {
    block = static_cast<std::uint8_t*>(carve(kClassSize[c]));
    if (!block) return nullptr;
  }
  *reinterpret_cast<std::uint64_t*>(block) = c;
  return block + kHeader;
}

void ConnectionMemory::release(void* p) {
  if (!p) return;
  const std::uint64_t c = header_of(p);
  if (c == kFromMalloc) {
    std::free(static_cast<std::uint8_t*>(p) - kHeader);
    return;
  }
  auto* f = static_cast<FreeBlock*>(p);
  f->next = free_[c];
  free_[c] = f;
}

void* ConnectionMemory::reallocate(void* p, std::size_t size) {
  if (!p) return allocate(size);
  if (size == 0) {
    release(p);
    return nullptr;
  }
  const std::uint64_t c = header_of(p);
  if (c == kFromMalloc) {
    // A heap block stays one, whatever its new size.
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* block =
        static_cast<std::uint8_t*>(std::realloc(static_cast<std::uint8_t*>(p) - kHeader, size + kHeader));
    return block ? block + kHeader : nullptr;
  }
  const std::size_t capacity = kClassSize[c] - kHeader;
  if (size <= capacity) return p;
  void* q = allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, capacity);
  release(p);
  return q;
}

}  // namespace hq::quic

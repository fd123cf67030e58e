// The memory ngtcp2 uses for one connection, kept in chunks of the
// connection's own that go back to the system whole when the connection
// ends. Allocated from the process heap instead, the many small blocks of
// thousands of short-lived attempts (a flood of Initials) interleave with
// everything else and keep the heap's pages resident long after they are
// free; here nothing of a finished connection stays behind.
//
// Blocks up to 16 KiB come from size classes with free lists, so a
// long-lived connection reuses what it frees; larger ones go to malloc.
// Not thread-safe: a connection's ngtcp2 calls are serialized already.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hq::quic {

class ConnectionMemory {
 public:
  ConnectionMemory();
  ~ConnectionMemory();
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // For ngtcp2_conn_{client,server}_new; valid while this object lives.
  const ngtcp2_mem* mem() const { return &mem_; }

  void* allocate(std::size_t size);
  void release(void* p);
  void* reallocate(void* p, std::size_t size);

  // Bytes taken from the system in chunks (for tests).
  std::size_t chunk_bytes() const { return chunk_bytes_; }

 private:
  static constexpr std::size_t kClasses = 19;
  static constexpr std::size_t kChunkSize = 64 * 1024;

  struct FreeBlock {
    FreeBlock* next;
  };

  void* carve(std::size_t bytes);

  ngtcp2_mem mem_{};
  std::array<FreeBlock*, kClasses> free_{};
  std::vector<void*> chunks_;
  std::uint8_t* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t chunk_bytes_ = 0;
};

}  // namespace hq::quic

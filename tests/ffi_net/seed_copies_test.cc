// A seed must not outlive its use in memory handed back to the allocator:
// this binary replaces free() for the whole process, the library and GnuTLS
// included, and looks for the seed's bytes in every block freed while an
// endpoint with that seed opens, handshakes both ways and closes.
#include <malloc.h>

#include <atomic>
#include <cstring>

#include "support/c_pair.h"

extern "C" void __libc_free(void*);

namespace {

std::atomic<bool> scanning{false};
std::atomic<int> blocks_with_seed{0};
unsigned char watched[32];

}  // namespace

extern "C" __attribute__((visibility("default"))) void free(void* block) {
  if (block != nullptr && scanning.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(block);
    if (size >= sizeof watched && memmem(block, size, watched, sizeof watched) != nullptr) ++blocks_with_seed;
  }
  __libc_free(block);
}

namespace hq::testing {
namespace {

TEST(SeedCopies, NoFreedBlockHoldsAnEndpointsSeed) {
  SeedBytes seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(21 + 7 * i);
  std::memcpy(watched, seed.data(), sizeof watched);

  // The scan itself: a block holding the bytes is seen.
  scanning = true;
  void* canary = std::malloc(64);
  std::memcpy(static_cast<char*>(canary) + 8, watched, sizeof watched);
  // Let the block escape, or clang removes the malloc, memcpy and free.
  asm volatile("" : : "r"(canary) : "memory");
  std::free(canary);
  ASSERT_EQ(blocks_with_seed.exchange(0), 1);

  {
    Runtime a, b;
    auto server = open_endpoint(a, {.seed = seed, .accept = true});
    auto client = open_endpoint(b, {.seed = seed_of_fill(0x42)});
    connect(b, client.handle, server.address());
    a.expect(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED);
    b.expect(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED);
    // The seed's endpoint as a client too, once open and once pinned.
    auto back = open_endpoint(b, {.seed = seed_of_fill(0x43), .accept = true});
    const auto back_id = peer_id_of(seed_of_fill(0x43));
    for (const PeerIdBytes* expected : {static_cast<const PeerIdBytes*>(nullptr), &back_id}) {
      connect(a, server.handle, back.address(), expected);
      EXPECT_TRUE(a.wait_for(HALVORA_QUIC_EVENT_CONNECTION_CONNECTED));
      EXPECT_TRUE(b.wait_for(HALVORA_QUIC_EVENT_CONNECTION_ACCEPTED));
    }
    a.close();
    b.close();
  }
  scanning = false;
  EXPECT_EQ(blocks_with_seed.load(), 0);
}

}  // namespace
}  // namespace hq::testing

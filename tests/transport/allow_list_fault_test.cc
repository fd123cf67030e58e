// An allow-list update that fails while holding the write lock makes the set
// unusable: every later check denies and every later update refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "transport/trust_policy.h"

namespace {

// Counted down by the thread under test; when it reaches zero the next
// allocation on that thread fails.
thread_local int allocations_until_failure = -1;

void* allocate(std::size_t size) {
  if (allocations_until_failure == 0) {
    allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_until_failure > 0) --allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace hq::transport {
namespace {

PeerId peer(std::uint8_t first) {
  PeerId id;
  id.bytes.fill(first);
  return id;
}

TEST(AllowListFaultTest, FailedInsertionMakesTheSetUnusable) {
  const PeerId member = peer(1), newcomer = peer(2);
  const TrustPolicy policy = TrustPolicy::allow_list(std::vector{member});
  const TrustPolicy copy = policy;
  ASSERT_TRUE(copy.allows(member));

  allocations_until_failure = 0;  // the new node's allocation fails
  EXPECT_THROW(policy.allow_peer(newcomer), std::bad_alloc);
  allocations_until_failure = -1;

  EXPECT_FALSE(copy.allows(member));
  EXPECT_FALSE(copy.allows(newcomer));
  EXPECT_FALSE(policy.allow_peer(newcomer));
  EXPECT_FALSE(policy.disallow_peer(member));
  EXPECT_EQ(copy.to_string(), "AllowList(<unusable>)");
  // Other sets are unaffected.
  const TrustPolicy other = TrustPolicy::allow_list(std::vector{member});
  EXPECT_TRUE(other.allows(member));
}

TEST(AllowListFaultTest, AddingAnExistingMemberAllocatesNothing) {
  const PeerId member = peer(1);
  const TrustPolicy policy = TrustPolicy::allow_list(std::vector{member});
  allocations_until_failure = 0;
  EXPECT_TRUE(policy.allow_peer(member));
  allocations_until_failure = -1;
  EXPECT_TRUE(policy.allows(member));
}

}  // namespace
}  // namespace hq::transport

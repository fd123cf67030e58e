/*
 * Pins down which peer ids a TrustPolicy lets through and how its three kinds behave: one pinned
 * id, an allow-list that can change at run time, and any key at all. The allow-list tests depend
 * on shared state, since copies of such a policy see each other's additions and removals. The rest
 * covers the text form of each kind and the mapping from a numeric trust mode to a policy.
 */
#include "transport/trust_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace hq::transport {
namespace {

// Gives every byte the same value, so ids made from different arguments differ in every byte.
PeerId peer(std::uint8_t first) {
  PeerId id;
  id.bytes.fill(first);
  return id;
}

TEST(TrustPolicyTest, AllowsTable) {
  const PeerId a = peer(0xaa), b = peer(0xbb), c = peer(0xcc);
  struct Case {
    const char* name;
    TrustPolicy policy;
    PeerId candidate;
    bool allowed;
  };
  const Case cases[] = {
      {"pinned, same id", TrustPolicy::pinned(a), a, true},
      {"pinned, other id", TrustPolicy::pinned(a), b, false},
      {"allow-list member", TrustPolicy::allow_list(std::vector{a, b}), b, true},
      {"allow-list non-member", TrustPolicy::allow_list(std::vector{a, b}), c, false},
      {"empty allow-list", TrustPolicy::allow_list(), a, false},
      {"any key", TrustPolicy::allow_any_rpk(), c, true},
  };
  for (const auto& test : cases) EXPECT_EQ(test.policy.allows(test.candidate), test.allowed) << test.name;
}

TEST(TrustPolicyTest, PinnedComparesAllBytes) {
  PeerId a = peer(0x11), b = a;
  // Flips only the lowest bit of the byte at index 31 (0x11 becomes 0x10), so a comparison that
  // stopped before it would wrongly accept b.
  b.bytes[31] ^= 1;
  EXPECT_FALSE(TrustPolicy::pinned(a).allows(b));
}

TEST(TrustPolicyTest, AllowListAddRemoveAndDuplicates) {
  const PeerId a = peer(1), b = peer(2);
  // The policy is const, yet allow_peer and disallow_peer below change what it admits: const
  // covers the handle, not the membership behind it.
  const TrustPolicy policy = TrustPolicy::allow_list(std::vector{a, a});
  EXPECT_EQ(policy.to_string(), "AllowList([" + to_string(a) + "])");  // duplicates merge

  EXPECT_TRUE(policy.allow_peer(a));  // already a member: no error, no change
  EXPECT_EQ(policy.to_string(), "AllowList([" + to_string(a) + "])");
  EXPECT_TRUE(policy.allow_peer(b));
  EXPECT_TRUE(policy.allows(b));
  EXPECT_TRUE(policy.disallow_peer(b));
  EXPECT_FALSE(policy.allows(b));
  EXPECT_TRUE(policy.disallow_peer(b));  // absent: no error
  EXPECT_TRUE(policy.allows(a));
}

TEST(TrustPolicyTest, CopiesShareOneSet) {
  const PeerId a = peer(7);
  const TrustPolicy endpoint = TrustPolicy::allow_list();
  const TrustPolicy verifier_copy = endpoint;
  EXPECT_TRUE(endpoint.shares_allow_list_with(verifier_copy));
  ASSERT_TRUE(endpoint.allow_peer(a));
  EXPECT_TRUE(verifier_copy.allows(a));
  ASSERT_TRUE(verifier_copy.disallow_peer(a));
  EXPECT_FALSE(endpoint.allows(a));
  // Sharing means the same set, not equal contents: two lists created separately do not share,
  // even when both are empty.
  EXPECT_FALSE(endpoint.shares_allow_list_with(TrustPolicy::allow_list()));
}

TEST(TrustPolicyTest, OnlyAllowListsChange) {
  const PeerId a = peer(3);
  for (const TrustPolicy& policy : {TrustPolicy::pinned(a), TrustPolicy::allow_any_rpk()}) {
    EXPECT_FALSE(policy.allow_peer(peer(4))) << policy.to_string();
    EXPECT_FALSE(policy.disallow_peer(a)) << policy.to_string();
    // Without an allow-list there is nothing to share, so the answer is false even for a policy
    // compared with itself.
    EXPECT_FALSE(policy.shares_allow_list_with(policy));
  }
  EXPECT_FALSE(TrustPolicy::pinned(a).allows(peer(4)));  // unchanged by the attempt
}

TEST(TrustPolicyTest, KindsAndRendering) {
  PeerId a;
  // The text form shows eight bytes as 16 hex digits, so setting just these fixes what is printed
  // for a.
  const std::uint8_t head[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::copy(std::begin(head), std::end(head), a.bytes.begin());
  const PeerId b = peer(0xff);
  EXPECT_EQ(TrustPolicy::pinned(a).kind(), TrustPolicy::Kind::Pinned);
  EXPECT_EQ(TrustPolicy::allow_list().kind(), TrustPolicy::Kind::AllowList);
  EXPECT_EQ(TrustPolicy::allow_any_rpk().kind(), TrustPolicy::Kind::AllowAnyRpk);
  EXPECT_EQ(static_cast<int>(TrustPolicy::Kind::AllowAnyRpk), 2);

  EXPECT_EQ(TrustPolicy::pinned(a).to_string(), "Pinned(PeerId(0123456789abcdef))");
  EXPECT_EQ(TrustPolicy::allow_any_rpk().to_string(), "AllowAnyRpk");
  EXPECT_EQ(TrustPolicy::allow_list().to_string(), "AllowList([])");
  // Passed as b, a but printed as a, b: the list is rendered in id order (0x01 before 0xff), not
  // in the order given.
  EXPECT_EQ(TrustPolicy::allow_list(std::vector{b, a}).to_string(),
            "AllowList([PeerId(0123456789abcdef), PeerId(ffffffffffffffff)])");
}

TEST(TrustPolicyTest, FromTrustMode) {
  const PeerId a = peer(5);
  const std::vector<PeerId> allowed{a};
  auto list = TrustPolicy::from_trust_mode(0, allowed);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->kind(), TrustPolicy::Kind::AllowList);
  EXPECT_TRUE(list->allows(a));
  EXPECT_FALSE(list->allows(peer(6)));

  // An empty list in mode 0 admits nobody; it does not fall back to accepting any key.
  auto empty = TrustPolicy::from_trust_mode(0, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->allows(a));

  auto any = TrustPolicy::from_trust_mode(1, allowed);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->kind(), TrustPolicy::Kind::AllowAnyRpk);

  // Mode numbers are not Kind values: mode 1 gives AllowAnyRpk, whose Kind is 2, while mode 2 is
  // refused. The other case is the largest 32-bit value.
  for (std::uint32_t mode : {2u, 4294967295u})
    EXPECT_FALSE(TrustPolicy::from_trust_mode(mode, allowed)) << mode;
}

}  // namespace
}  // namespace hq::transport

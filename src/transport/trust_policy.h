// Which peers are welcome: exactly one pinned PeerId, the members of a shared
// allow-list the host can change while the endpoint runs, or any peer that
// proves possession of an Ed25519 key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "identity/peer_id.h"

namespace hq::transport {

class AllowListSet;

class TrustPolicy {
 public:
  // The numbering is the tag of the policy, fixed.
  enum class Kind : std::uint8_t { Pinned = 0, AllowList = 1, AllowAnyRpk = 2 };

  static TrustPolicy pinned(const PeerId& peer);
  static TrustPolicy allow_list(std::span<const PeerId> initial_members = {});
  static TrustPolicy allow_any_rpk();

  // The endpoint policy a host asks for with `trust_mode`: 0 is an
  // allow-list of `allowed` (empty refuses everyone until peers are added),
  // 1 is AllowAnyRpk. Any other mode gives nothing; the caller reports
  // "unknown trust_mode <mode>". Pinned policies are never chosen this way.
  static std::optional<TrustPolicy> from_trust_mode(std::uint32_t trust_mode,
                                                    std::span<const PeerId> allowed);

  // Copies share an allow-list set: a change made through any copy is seen
  // by every verifier built from any other.
  TrustPolicy(const TrustPolicy&) = default;
  TrustPolicy& operator=(const TrustPolicy&) = default;

  Kind kind() const noexcept { return kind_; }

  // Whether `peer` is welcome at this moment. Safe to call from any thread,
  // concurrently with allow_peer / disallow_peer.
  bool allows(const PeerId& peer) const;

  // Add / remove an allow-list member (an existing member or an absent peer
  // is no error). False when this is not an AllowList policy or its set has
  // become unusable. These are const because the policy value does not
  // change; the set it refers to does. If the set's storage throws part-way
  // (out of memory), the set is marked unusable, so that every later check
  // denies, and the exception propagates.
  bool allow_peer(const PeerId& peer) const;
  bool disallow_peer(const PeerId& peer) const;

  // Whether both policies refer to the one allow-list set.
  bool shares_allow_list_with(const TrustPolicy& other) const noexcept;

  // Diagnostic rendering, e.g. "Pinned(PeerId(0123456789abcdef))",
  // "AllowList([PeerId(…), PeerId(…)])", "AllowList(<unusable>)",
  // "AllowAnyRpk". Members are listed in sorted order.
  std::string to_string() const;

 private:
  TrustPolicy(Kind kind, const PeerId& pinned, std::shared_ptr<AllowListSet> set)
      : kind_(kind), pinned_(pinned), set_(std::move(set)) {}

  Kind kind_;
  PeerId pinned_;                      // Pinned only
  std::shared_ptr<AllowListSet> set_;  // AllowList only
};

}  // namespace hq::transport

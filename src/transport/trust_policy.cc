/*
 * Answers whether a PeerId is welcome by switching on the policy's kind. Only an AllowList policy
 * holds a set, which its copies share; the other kinds keep a null pointer, so code here must
 * establish the kind before it follows set_.
 */
#include "transport/trust_policy.h"

#include <algorithm>

#include "transport/allow_list_set.h"

namespace hq::transport {

TrustPolicy TrustPolicy::pinned(const PeerId& peer) { return TrustPolicy(Kind::Pinned, peer, nullptr); }

// Each call makes a new set, so two lists built from the same members still change independently.
TrustPolicy TrustPolicy::allow_list(std::span<const PeerId> initial_members) {
  return TrustPolicy(Kind::AllowList, PeerId{}, std::make_shared<AllowListSet>(initial_members));
}

TrustPolicy TrustPolicy::allow_any_rpk() { return TrustPolicy(Kind::AllowAnyRpk, PeerId{}, nullptr); }

std::optional<TrustPolicy> TrustPolicy::from_trust_mode(std::uint32_t trust_mode,
                                                        std::span<const PeerId> allowed) {
  // These numbers are not Kind values: mode 0 gives Kind::AllowList, which is 1, and mode 1 gives
  // Kind::AllowAnyRpk, which is 2. Mode 1 ignores `allowed`.
  switch (trust_mode) {
    case 0:
      return allow_list(allowed);
    case 1:
      return allow_any_rpk();
    default:
      return std::nullopt;
  }
}

bool TrustPolicy::allows(const PeerId& peer) const {
  switch (kind_) {
    case Kind::Pinned:
      return peer == pinned_;
    case Kind::AllowList:
      return set_->contains(peer);
    case Kind::AllowAnyRpk:
      return true;
  }
  // Reached only if kind_ holds no named value; the answer is then to deny.
  return false;
}

bool TrustPolicy::allow_peer(const PeerId& peer) const {
  return kind_ == Kind::AllowList && set_->insert(peer);
}

bool TrustPolicy::disallow_peer(const PeerId& peer) const {
  return kind_ == Kind::AllowList && set_->erase(peer);
}

bool TrustPolicy::shares_allow_list_with(const TrustPolicy& other) const noexcept {
  // Without the null test, two pinned policies would count as sharing a list.
  return set_ != nullptr && set_ == other.set_;
}

std::string TrustPolicy::to_string() const {
  switch (kind_) {
    case Kind::Pinned:
      return "Pinned(" + hq::to_string(pinned_) + ")";
    case Kind::AllowAnyRpk:
      return "AllowAnyRpk";
    case Kind::AllowList:
      break;
  }
  bool unusable = false;
  const std::vector<PeerId> members = set_->members(unusable);
  if (unusable) return "AllowList(<unusable>)";
  std::vector<std::string> rendered;
  rendered.reserve(members.size());
  for (const PeerId& peer : members) rendered.push_back(hq::to_string(peer));
  // Sorts the rendered text, so the output does not depend on the order in which the set returns
  // its members.
  std::sort(rendered.begin(), rendered.end());
  std::string text = "AllowList([";
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    if (i > 0) text += ", ";
    text += rendered[i];
  }
  return text + "])";
}

}  // namespace hq::transport

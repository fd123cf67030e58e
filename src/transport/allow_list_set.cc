#include "transport/allow_list_set.h"

#include <mutex>

namespace hq::transport {

AllowListSet::AllowListSet(std::span<const PeerId> initial_members)
    : members_(initial_members.begin(), initial_members.end()) {}

bool AllowListSet::contains(const PeerId& peer) const {
  std::shared_lock lock(mutex_);
  return !unusable_ && members_.contains(peer);
}

template <class Update>
bool AllowListSet::update(Update&& change) {
  std::unique_lock lock(mutex_);
  if (unusable_) return false;
  try {
    change(members_);
  } catch (...) {
    // The set may be half-changed; deny everyone rather than guess.
    unusable_ = true;
    throw;
  }
  return true;
}

bool AllowListSet::insert(const PeerId& peer) {
  return update([&](std::unordered_set<PeerId>& members) { members.insert(peer); });
}

bool AllowListSet::erase(const PeerId& peer) {
  return update([&](std::unordered_set<PeerId>& members) { members.erase(peer); });
}

std::vector<PeerId> AllowListSet::members(bool& unusable) const {
  std::shared_lock lock(mutex_);
  unusable = unusable_;
  if (unusable_) return {};
  return {members_.begin(), members_.end()};
}

}  // namespace hq::transport

// The mutable set behind AllowList policies: PeerIds behind a reader-writer
// lock, with a flag that makes every check deny once an update failed
// half-way. Checks (handshakes, many at once) take the lock shared; updates
// (host threads) take it exclusively and alone.
#pragma once

#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "identity/peer_id.h"

namespace hq::transport {

class AllowListSet {
 public:
  explicit AllowListSet(std::span<const PeerId> initial_members);

  // False when unusable.
  bool contains(const PeerId& peer) const;
  bool insert(const PeerId& peer);
  bool erase(const PeerId& peer);

  // For diagnostics: the members, or nothing (and unusable true).
  std::vector<PeerId> members(bool& unusable) const;

 private:
  template <class Update>
  bool update(Update&& change);

  mutable std::shared_mutex mutex_;
  std::unordered_set<PeerId> members_;
  bool unusable_ = false;
};

}  // namespace hq::transport

// Arbitrary bytes through every place a peer's raw public key is read: the
// SPKI check that names a peer, the handshake verifier under each trust
// policy, the identity read from an established connection's certificate
// list, and the identity derived from a seed.
//
// Input: a list of certificate entries, each a one-byte length and that many
// bytes; the whole input is also tried as a single SPKI and, when long
// enough, its first 32 bytes as a seed.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "identity/identity.h"
#include "identity/spki.h"
#include "transport/peer_identity.h"
#include "transport/rpk_verifier.h"
#include "transport/trust_policy.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool well_formed_spki(std::span<const std::uint8_t> bytes) {
  return bytes.size() == hq::kSpkiSize &&
         std::equal(hq::kEd25519SpkiPrefix.begin(), hq::kEd25519SpkiPrefix.end(), bytes.begin());
}

std::vector<std::vector<std::uint8_t>> split_entries(std::span<const std::uint8_t> input) {
  std::vector<std::vector<std::uint8_t>> entries;
  while (!input.empty()) {
    std::size_t len = std::min<std::size_t>(input[0], input.size() - 1);
    entries.emplace_back(input.begin() + 1, input.begin() + 1 + static_cast<std::ptrdiff_t>(len));
    input = input.subspan(1 + len);
  }
  return entries;
}

void check_single_spki(std::span<const std::uint8_t> bytes) {
  auto id = hq::peer_id_from_spki(bytes);
  require(id.ok() == well_formed_spki(bytes));
  if (!id.ok()) {
    require(id.error().kind() == hq::ErrorKind::InvalidSpki);
    return;
  }
  // The key bytes rebuild the same SPKI, and the name is stable.
  hq::Ed25519PublicKey key;
  std::copy(bytes.begin() + hq::kEd25519SpkiPrefix.size(), bytes.end(), key.begin());
  auto rebuilt = hq::spki_of(key);
  require(std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin()));
  auto again = hq::peer_id_from_spki(rebuilt);
  require(again.ok() && *again == *id);
  require(hq::to_string(*id).size() == 7 + 16 + 1);
}

void check_certificate_list(const std::vector<std::vector<std::uint8_t>>& entries) {
  std::vector<gnutls_datum_t> datums;
  for (const auto& e : entries) {
    datums.push_back({const_cast<unsigned char*>(e.data()), static_cast<unsigned>(e.size())});
  }
  bool one_valid = entries.size() == 1 && well_formed_spki(entries[0]);

  // Exactly one well-formed entry names a peer; anything else is refused.
  auto identity = hq::transport::peer_identity_of(entries);
  require(identity.ok() == one_valid);
  if (one_valid) require(identity->spki == entries[0]);

  auto any = hq::transport::RpkVerifier(hq::transport::TrustPolicy::allow_any_rpk());
  require(any.accepts(datums) == one_valid);

  auto empty_list = hq::transport::RpkVerifier(hq::transport::TrustPolicy::allow_list());
  require(!empty_list.accepts(datums));

  if (one_valid) {
    auto peer = identity->peer_id;
    auto pinned = hq::transport::RpkVerifier(hq::transport::TrustPolicy::pinned(peer));
    require(pinned.accepts(datums));
    auto other = peer;
    other.bytes[0] ^= 1;
    require(!hq::transport::RpkVerifier(hq::transport::TrustPolicy::pinned(other)).accepts(datums));

    auto policy = hq::transport::TrustPolicy::allow_list();
    hq::transport::RpkVerifier listed(policy);
    require(!listed.accepts(datums));
    require(policy.allow_peer(peer));
    require(listed.accepts(datums));
    require(policy.disallow_peer(peer));
    require(!listed.accepts(datums));
  }
}

void check_seed(std::span<const std::uint8_t> input) {
  if (input.size() < hq::Seed::kSize) return;
  auto identity = hq::identity_from_seed(input.first<hq::Seed::kSize>());
  require(identity.ok());
  const auto& spki = (*identity)->spki();
  require(well_formed_spki(spki));
  auto id = hq::peer_id_from_spki(spki);
  require(id.ok() && *id == (*identity)->peer_id());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  check_single_spki(input);
  check_certificate_list(split_entries(input));
  check_certificate_list({std::vector<std::uint8_t>(input.begin(), input.end())});
  check_seed(input);
  return 0;
}

// halvora_quic_generate_seed and halvora_quic_peer_id_from_seed: no runtime,
// no last-error text, only result codes.
#include <cstring>
#include <span>

#include "ffi/containment.h"
#include "halvora_quic.h"
#include "identity/identity.h"
#include "identity/seed.h"

using namespace hq;

extern "C" HALVORA_QUIC_API int32_t halvora_quic_generate_seed(uint8_t* seed_out) {
  return ffi::contain([&]() -> std::int32_t {
    if (seed_out == nullptr) return HALVORA_QUIC_ERR_INVALID;
    auto identity = generate_identity();
    if (!identity) return HALVORA_QUIC_ERR_INTERNAL;
    const auto seed = (*identity)->seed().bytes();
    std::memcpy(seed_out, seed.data(), seed.size());
    // The identity's own copy is wiped when it is released below.
    return HALVORA_QUIC_OK;
  });
}

extern "C" HALVORA_QUIC_API int32_t halvora_quic_peer_id_from_seed(const uint8_t* seed, uint8_t* peer_id_out,
                                                                   uint8_t* spki_out) {
  return ffi::contain([&]() -> std::int32_t {
    if (seed == nullptr || peer_id_out == nullptr) return HALVORA_QUIC_ERR_INVALID;
    // Seed wipes this working copy when it goes out of scope.
    const Seed copy(std::span<const std::uint8_t, Seed::kSize>(seed, Seed::kSize));
    auto identity = identity_from_seed(copy);
    if (!identity) return HALVORA_QUIC_ERR_REJECTED;
    const auto& peer_id = (*identity)->peer_id().bytes;
    std::memcpy(peer_id_out, peer_id.data(), peer_id.size());
    if (spki_out != nullptr) {
      const auto& spki = (*identity)->spki();
      std::memcpy(spki_out, spki.data(), spki.size());
    }
    return HALVORA_QUIC_OK;
  });
}

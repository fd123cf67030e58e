#include "quic/retry_token.h"

#include <gnutls/crypto.h>

namespace hq::quic {

RetryTokens::RetryTokens() { gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size()); }

std::size_t RetryTokens::seal(std::uint8_t* out, std::uint32_t version, const UdpAddress& client,
                              const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid,
                              ngtcp2_tstamp now) const {
  const auto n = ngtcp2_crypto_generate_retry_token(
      out, secret_.data(), secret_.size(), version, reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
      static_cast<ngtcp2_socklen>(client.size()), &retry_scid, &original_dcid, now);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<ngtcp2_cid> RetryTokens::open(const std::uint8_t* token, std::size_t len, std::uint32_t version,
                                            const UdpAddress& client, const ngtcp2_cid& dcid,
                                            std::chrono::nanoseconds lifetime, ngtcp2_tstamp now) const {
  if (!looks_like_retry_token(token, len) || len > kMaxLength) return std::nullopt;
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, token, len, secret_.data(), secret_.size(), version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
                                       static_cast<ngtcp2_socklen>(client.size()), &dcid,
                                       static_cast<ngtcp2_duration>(lifetime.count()), now) != 0)
    return std::nullopt;
  return odcid;
}

}  // namespace hq::quic

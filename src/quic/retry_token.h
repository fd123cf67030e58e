// Retry tokens (RFC 9000 section 8.1.2): sealed with a key the endpoint
// draws when it opens, bound to the client's address and port, to the
// connection ID the Retry chose and to the client's original destination
// connection ID, and good for a few seconds. Only this endpoint, for this
// client, can have made one that opens.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/udp_socket.h"

namespace hq::quic {

class RetryTokens {
 public:
  static constexpr std::size_t kMaxLength = NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN;

  RetryTokens();

  // Writes a token into `out` (kMaxLength bytes) and returns its length, or
  // 0 on failure.
  std::size_t seal(std::uint8_t* out, std::uint32_t version, const UdpAddress& client,
                   const ngtcp2_cid& retry_scid, const ngtcp2_cid& original_dcid, ngtcp2_tstamp now) const;

  // The original destination connection ID of a token that this endpoint
  // sealed for `client` and `dcid` (the Initial's, which is the Retry's source
  // connection ID) no longer than `lifetime` ago; nothing for any other.
  std::optional<ngtcp2_cid> open(const std::uint8_t* token, std::size_t len, std::uint32_t version,
                                 const UdpAddress& client, const ngtcp2_cid& dcid,
                                 std::chrono::nanoseconds lifetime, ngtcp2_tstamp now) const;

  // Whether a token is of the Retry kind at all (others are not ours).
  static bool looks_like_retry_token(const std::uint8_t* token, std::size_t len) {
    return len > 0 && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  }

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace hq::quic

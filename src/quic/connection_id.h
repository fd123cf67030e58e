// Connection IDs as hash-map keys.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace hq::quic {

// Length of every connection ID this library issues.
inline constexpr std::size_t kLocalCidLength = 16;

struct ConnectionId {
  std::uint8_t len = 0;
  std::uint8_t data[NGTCP2_MAX_CIDLEN] = {};

  ConnectionId() = default;
  ConnectionId(const std::uint8_t* bytes, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data, bytes, n);
  }
  explicit ConnectionId(const ngtcp2_cid& cid) : ConnectionId(cid.data, cid.datalen) {}

  ngtcp2_cid to_ngtcp2() const {
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, data, len);
    return cid;
  }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len == b.len && std::memcmp(a.data, b.data, a.len) == 0;
  }
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& id) const noexcept {
    // Our IDs are random, so their leading bytes are a good hash already;
    // foreign IDs (a client's first DCID) go through the string hash.
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data), id.len));
  }
};

}  // namespace hq::quic

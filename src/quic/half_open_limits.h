// Limits on the incoming connection attempts an endpoint keeps before their
// handshakes complete, and the count of those attempts in all and by source.
//
// A half-open attempt costs a server about 90 KB (ngtcp2's connection,
// the GnuTLS session and its first flight, kept for retransmission) and, to
// begin with, a key agreement and a signature. An attacker can start them
// from any address it can receive at: past `retry_above` attempts, an
// Initial without a valid Retry token is answered statelessly with a Retry,
// which a spoofed source never answers. At most `max_total` attempts are
// kept (1,024: about 92 MB). One source may fill them all while nobody else
// asks (a host opening a thousand connections at once), but once they are
// full, an attempt from a source with fewer takes the place of the oldest
// attempt if that one's source has more than one attempt beyond it: one
// machine, or a few, cannot crowd the others out.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace hq::quic {

struct IncomingLimits {
  // Half-open attempts beyond which a new attempt must prove its address
  // with a Retry token first.
  std::size_t retry_above = 64;
  std::size_t max_total = 1024;
  std::size_t max_per_source = 1024;
  // An incoming handshake gives up after this, well before the idle
  // time-out, so that an attacker's attempts do not pile up for long.
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a Retry token is good for: one round trip plus the client's
  // retransmissions of its Initial.
  std::chrono::milliseconds retry_token_lifetime{10000};
};

// The source an attempt is counted against: an IPv4 address, or an IPv6
// address's /64, which one machine usually has whole.
struct SourceKey {
  std::array<std::uint8_t, 8> bytes{};
  bool v6 = false;

  static SourceKey of(const asio::ip::udp::endpoint& from) {
    SourceKey k;
    const auto a = from.address();
    if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
      const auto v4 = a.is_v4() ? a.to_v4().to_bytes()
                                : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_bytes();
      std::memcpy(k.bytes.data(), v4.data(), v4.size());
    } else {
      const auto v6 = a.to_v6().to_bytes();
      std::memcpy(k.bytes.data(), v6.data(), k.bytes.size());
      k.v6 = true;
    }
    return k;
  }
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    std::uint64_t v;
    std::memcpy(&v, k.bytes.data(), sizeof v);
    v ^= k.v6 ? 0x9e3779b97f4a7c15ULL : 0;
    v *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(v ^ (v >> 31));
  }
};

class HalfOpenTable {
 public:
  std::size_t total() const { return total_; }
  std::size_t from(const SourceKey& k) const {
    auto it = by_source_.find(k);
    return it == by_source_.end() ? 0 : it->second;
  }
  std::size_t sources() const { return by_source_.size(); }
  // The most attempts at once since the last call.
  std::size_t take_peak() {
    const std::size_t p = peak_;
    peak_ = total_;
    return p;
  }

 private:
  friend class HalfOpenSlot;
  void add(const SourceKey& k) {
    ++total_;
    if (total_ > peak_) peak_ = total_;
    ++by_source_[k];
  }
  void remove(const SourceKey& k) {
    --total_;
    auto it = by_source_.find(k);
    if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
  }

  std::size_t total_ = 0;
  std::size_t peak_ = 0;
  std::unordered_map<SourceKey, std::size_t, SourceKeyHash> by_source_;
};

// One attempt's place in a table, given back when released or destroyed.
// It holds the table, which may outlive the endpoint that made it.
class HalfOpenSlot {
 public:
  HalfOpenSlot() = default;
  HalfOpenSlot(std::shared_ptr<HalfOpenTable> table, const SourceKey& key)
      : table_(std::move(table)), key_(key) {
    table_->add(key_);
  }
  HalfOpenSlot(const HalfOpenSlot&) = delete;
  HalfOpenSlot& operator=(const HalfOpenSlot&) = delete;
  HalfOpenSlot(HalfOpenSlot&& o) noexcept : table_(std::move(o.table_)), key_(o.key_) {}
  HalfOpenSlot& operator=(HalfOpenSlot&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::move(o.table_);
      key_ = o.key_;
    }
    return *this;
  }
  ~HalfOpenSlot() { release(); }

  void release() {
    if (table_) table_->remove(key_);
    table_.reset();
  }
  bool held() const { return table_ != nullptr; }
  const SourceKey& source() const { return key_; }

 private:
  std::shared_ptr<HalfOpenTable> table_;
  SourceKey key_;
};

}  // namespace hq::quic

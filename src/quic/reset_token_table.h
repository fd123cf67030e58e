// The stateless-reset tokens that peers issued to this endpoint's
// connections, keyed by token: a datagram that names no connection of ours
// is a stateless reset only if its last 16 bytes are one of them, and then
// it belongs to the connection that holds the token. One lookup, whatever
// the number of connections.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace hq::quic {

class Connection;

using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

class ResetTokenTable {
 public:
  // `hash_key` is secret and random: peers choose the tokens, and must not
  // be able to choose ones that all land in one bucket.
  explicit ResetTokenTable(std::uint64_t hash_key0 = 0, std::uint64_t hash_key1 = 0)
      : tokens_(0, Hash{hash_key0, hash_key1}, Equal{}) {}

  // A token stays with the connection that registered it first; a peer that
  // issues one token for several of its connections confuses only itself.
  void add(const ResetToken& token, Connection* owner) { tokens_.try_emplace(token, owner); }
  void remove(const ResetToken& token, const Connection* owner) {
    auto it = tokens_.find(token);
    if (it != tokens_.end() && it->second == owner) tokens_.erase(it);
  }
  // The connection whose peer issued the token that ends `datagram`, or null.
  Connection* find(const std::uint8_t* datagram, std::size_t len) const {
    if (len < NGTCP2_STATELESS_RESET_TOKENLEN) return nullptr;
    ResetToken token;
    std::memcpy(token.data(), datagram + len - token.size(), token.size());
    auto it = tokens_.find(token);
    return it == tokens_.end() ? nullptr : it->second;
  }
  std::size_t size() const { return tokens_.size(); }
  void clear() { tokens_.clear(); }

 private:
  struct Hash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(const ResetToken& t) const noexcept {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, t.data(), 8);
      std::memcpy(&b, t.data() + 8, 8);
      a = (a ^ k0) * 0x9e3779b97f4a7c15ULL;
      b = (b ^ k1) * 0xc2b2ae3d27d4eb4fULL;
      a ^= a >> 29;
      b ^= b >> 31;
      return static_cast<std::size_t>((a * 0xbf58476d1ce4e5b9ULL) ^ b);
    }
  };
  // Tokens are secrets: compared without an early exit, so that how long a
  // look-up takes tells nothing of how much of a token a datagram matched.
  struct Equal {
    bool operator()(const ResetToken& a, const ResetToken& b) const noexcept {
      std::uint8_t differ = 0;
      for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<std::uint8_t>(a[i] ^ b[i]);
      return differ == 0;
    }
  };
  std::unordered_map<ResetToken, Connection*, Hash, Equal> tokens_;
};

}  // namespace hq::quic

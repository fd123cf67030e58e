// A FIFO of datagrams bounded by their total size: pushing beyond the bound
// drops the oldest entries. Each entry counts at least kEntryCharge bytes,
// so that a flood of empty or tiny datagrams is bounded as well: each one
// holds a buffer and a slot whatever its length. Not synchronised; callers
// lock as needed.
//
// A queue fed by copies keeps a few emptied buffers for the next copies:
// the sending host thread fills buffers that a worker sends and frees, and
// freeing another thread's allocation on every datagram made the two
// threads contend for the allocator's lock. They are kept here, under the
// lock both threads take anyway, rather than in the shared buffer cache,
// which would cost two more lockings per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/fifo.h"

namespace hq::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Appends, dropping the oldest datagrams until the new one fits. A
  // datagram larger than the whole bound is dropped itself. Returns how many
  // datagrams were dropped.
  std::size_t push(std::vector<std::uint8_t>&& d) {
    if (d.size() > max_bytes_) return 1;
    const std::size_t dropped = make_room(charge(d.size()), false);
    bytes_ += charge(d.size());
    queue_.push_back(std::move(d));
    return dropped;
  }

  // Like push, copying the bytes into a kept buffer when there is one; the
  // dropped datagrams' buffers are kept for later copies.
  std::size_t push_copy(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_bytes_) return 1;
    const std::size_t dropped = make_room(charge(bytes.size()), true);
    std::vector<std::uint8_t> d;
    if (!spares_.empty()) {
      d = std::move(spares_.back());
      spares_.pop_back();
    }
    d.assign(bytes.begin(), bytes.end());
    bytes_ += charge(d.size());
    queue_.push_back(std::move(d));
    return dropped;
  }

  // Keeps the buffer of a datagram that is done with for push_copy, up to
  // kMaxSpares of them; frees it beyond.
  void give_back(std::vector<std::uint8_t>&& buffer) {
    if (spares_.size() < kMaxSpares && buffer.capacity() != 0) spares_.push_back(std::move(buffer));
  }

  std::optional<std::vector<std::uint8_t>> pop() {
    if (queue_.empty()) return std::nullopt;
    auto d = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= charge(d.size());
    return d;
  }

  const std::vector<std::uint8_t>& front() const { return queue_.front(); }
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t spares() const { return spares_.size(); }
  void clear() {
    queue_.clear();
    bytes_ = 0;
    std::vector<std::vector<std::uint8_t>>().swap(spares_);
  }

  // As many as one write pass takes at once.
  static constexpr std::size_t kMaxSpares = 64;
  // What an entry counts against the bound at least.
  static constexpr std::size_t kEntryCharge = 64;

 private:
  // Drops the oldest datagrams until `size` more bytes fit; returns how many.
  std::size_t make_room(std::size_t size, bool keep_buffers) {
    std::size_t dropped = 0;
    while (!queue_.empty() && bytes_ + size > max_bytes_) {
      bytes_ -= charge(queue_.front().size());
      if (keep_buffers) give_back(std::move(queue_.front()));
      queue_.pop_front();
      ++dropped;
    }
    return dropped;
  }

  static std::size_t charge(std::size_t size) { return size < kEntryCharge ? kEntryCharge : size; }

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Fifo<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace hq::quic

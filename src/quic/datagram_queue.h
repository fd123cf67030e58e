// A FIFO of datagrams bounded by their total size: pushing beyond the bound
// drops the oldest entries. Not synchronised; callers lock as needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
    std::size_t dropped = 0;
    if (d.size() > max_bytes_) return 1;
    while (!queue_.empty() && bytes_ + d.size() > max_bytes_) {
      bytes_ -= queue_.front().size();
      queue_.pop_front();
      ++dropped;
    }
    bytes_ += d.size();
    queue_.push_back(std::move(d));
    return dropped;
  }

  std::optional<std::vector<std::uint8_t>> pop() {
    if (queue_.empty()) return std::nullopt;
    auto d = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= d.size();
    return d;
  }

  const std::vector<std::uint8_t>& front() const { return queue_.front(); }
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }
  void clear() {
    queue_.clear();
    bytes_ = 0;
  }

 private:
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Fifo<std::vector<std::uint8_t>> queue_;
};

}  // namespace hq::quic

// A first-in first-out queue on one vector that allocates nothing until its
// first push. Connections and streams keep several queues that are empty most
// of the time, and std::deque takes a 512-byte block for each even then.
// Unlike std::deque, a push or a pop may move the elements: hold no
// reference across either.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace hq::quic {

template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(T item) { items_.push_back(std::move(item)); }

  void pop_front() {
    // What the element holds goes now, not when the slot is reused.
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void clear() {
    // A queue that once held many keeps no large buffer while it idles.
    if (items_.capacity() > kKeptCapacity)
      std::vector<T>().swap(items_);
    else
      items_.clear();
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAfter = 64;
  static constexpr std::size_t kKeptCapacity = 16;

  std::vector<T> items_;
  std::size_t head_ = 0;  // index of the front element
};

}  // namespace hq::quic

#pragma once
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace veltrane {

// A queue that drops its oldest entry when full. Not thread-safe on its own: it lives inside an
// object whose lock guards it.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Returns true when an old entry was dropped to make room.
  bool push(T value) {
    bool dropped = false;
    if (capacity_ == 0) return true;
    if (items_.size() >= capacity_) {
      items_.pop_front();
      dropped = true;
    }
    items_.push_back(std::move(value));
    return dropped;
  }
  std::optional<T> pop_front() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  const std::deque<T>& items() const { return items_; }
  std::deque<T>& items() { return items_; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
};

}  // namespace veltrane

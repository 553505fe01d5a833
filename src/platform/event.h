#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace veltrane {

// A settable flag with timed waits, so that every worker pause can be cut short by a stop.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      flag_ = true;
    }
    changed_.notify_all();
    std::lock_guard<std::mutex> guard(waker_mutex_);
    if (waker_) waker_();
  }
  // Called, outside the event's lock, each time it is set: a waiter that sleeps on something else
  // (a window on its own event queue) wakes up too. Must be cheap and must not take the event.
  // Replacing it waits for a call in flight, so once cleared it is never called again: a window
  // may then shut down what its waker posts into.
  void set_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> guard(waker_mutex_);
    waker_ = std::move(waker);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flag_;
  }
  // Waits at most `seconds`; returns whether the event is set.
  bool wait(double seconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (seconds <= 0) return flag_;
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return flag_; });
  }
  void wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
  std::mutex waker_mutex_;  // held while the waker runs
  std::function<void()> waker_;
};

}  // namespace veltrane

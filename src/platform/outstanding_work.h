#pragma once
// Work that may still talk to a host after the window has closed: a connect attempt still claiming
// a seat, a departing session whose threads are still telling the host goodbye or stuck in a
// request. The process waits for it, bounded, before the network libraries shut down; work that
// does not end in time means the libraries are left as they are and the process ends without
// running their shutdown under a thread still inside them.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane {

class OutstandingWork {
 public:
  // Outstanding until the returned hold is dropped.
  [[nodiscard]] std::shared_ptr<void> hold();
  // Outstanding while `owner` lives: a session is held by each of its threads until it ends.
  void track(std::weak_ptr<const void> owner);
  // Waits at most `seconds` for all of it to end; returns whether it did.
  bool settle(double seconds);

 private:
  bool idle_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  int holds_ = 0;
  std::vector<std::weak_ptr<const void>> owners_;
};

// The process's one list.
OutstandingWork& outstanding_work();

}  // namespace veltrane

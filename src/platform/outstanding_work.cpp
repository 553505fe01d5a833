#include "platform/outstanding_work.h"

#include <algorithm>
#include <chrono>

namespace veltrane {
namespace {

// Nothing tells when an owner's last holder lets go: it is looked at this often while waiting.
constexpr std::chrono::milliseconds OWNER_POLL{10};

}  // namespace

std::shared_ptr<void> OutstandingWork::hold() {
  {
    std::lock_guard guard(mutex_);
    ++holds_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard guard(mutex_);
      --holds_;
    }
    changed_.notify_all();
  });
}

void OutstandingWork::track(std::weak_ptr<const void> owner) {
  std::lock_guard guard(mutex_);
  std::erase_if(owners_, [](const std::weak_ptr<const void>& known) { return known.expired(); });
  owners_.push_back(std::move(owner));
}

bool OutstandingWork::idle_locked() {
  std::erase_if(owners_, [](const std::weak_ptr<const void>& known) { return known.expired(); });
  return holds_ == 0 && owners_.empty();
}

bool OutstandingWork::settle(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(std::max(0.0, seconds)));
  std::unique_lock guard(mutex_);
  while (!idle_locked()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    changed_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(OWNER_POLL, until - now));
  }
  return true;
}

OutstandingWork& outstanding_work() {
  // Never destroyed: holds may be dropped by threads that outlive the static destructors.
  static auto* work = new OutstandingWork;
  return *work;
}

}  // namespace veltrane

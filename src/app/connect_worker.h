#pragma once
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/event.h"

namespace veltrane {

// A finished connection attempt: a started session, or the failure's text.
template <typename Session>
struct ConnectResult {
  std::shared_ptr<Session> session;
  std::string error;
};

// The hand-off from connect workers to the window loop. Once closed at shutdown it accepts nothing:
// a worker that finishes later closes its own session, so the host always hears it leave.
template <typename Session>
class ConnectResults {
 public:
  // False when the queue is closed; the caller then still owns the session.
  bool post(ConnectResult<Session> result) {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(result));
    return true;
  }
  std::optional<ConnectResult<Session>> take() {
    std::lock_guard guard(mutex_);
    if (items_.empty()) return std::nullopt;
    auto result = std::move(items_.front());
    items_.pop_front();
    return result;
  }
  // Refuses further posts and returns what was waiting.
  std::vector<ConnectResult<Session>> close_and_drain() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    std::vector<ConnectResult<Session>> left(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return left;
  }

 private:
  std::mutex mutex_;
  std::deque<ConnectResult<Session>> items_;
  bool closed_ = false;
};

// State shared between the loop and its connect workers; held by shared pointer so a worker that
// outlives the window still has it.
template <typename Session>
struct ConnectShared {
  ConnectResults<Session> results;
  Event cancel;
};

// One connection attempt, run on the worker thread. `make` constructs the session (the claim);
// `prepare` sets what must be in place before its threads start; `start` launches them. Everything
// it needs was copied on the window thread when the attempt began.
template <typename Session>
void run_connect_attempt(ConnectShared<Session>& shared, const std::function<std::shared_ptr<Session>()>& make,
                         const std::function<void(Session&)>& prepare, bool audio) {
  std::shared_ptr<Session> session;
  try {
    session = make();
    prepare(*session);
    if (shared.cancel.is_set()) {
      session->close();
      return;
    }
    session->start(audio);
    // Shutdown may have begun while the threads started; then nobody will adopt this session.
    if (shared.cancel.is_set() || !shared.results.post({session, {}})) session->close();
  } catch (const std::exception& failure) {
    if (session) session->close();
    shared.results.post({nullptr, failure.what()});
  }
}

}  // namespace veltrane

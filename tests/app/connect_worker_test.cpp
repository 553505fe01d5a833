/*
 * Runs run_connect_attempt directly on the test's own thread, with a fake session in place of a
 * real one, so the outcome is settled once the call returns. The claim either yields the session
 * or throws, and the outcome goes to a shared queue. The tests step into that path through the
 * cancel flag, a failing claim or the session's start hook, then look at the queue and at how
 * often the session was closed.
 */
#include "app/connect_worker.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/error.h"

namespace veltrane {
namespace {

struct FakeSession {
  std::function<void()> on_start;
  bool started = false;
  int closes = 0;
  std::string aim_assist;
  void start(bool audio) {
    started = true;
    // The hook runs in the middle of the attempt, after the claim and before start returns, so a
    // single thread can play out a race with shutdown.
    if (on_start) on_start();
  }
  void close() { ++closes; }
};

struct Attempt {
  ConnectShared<FakeSession> shared;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  void run(bool fail_claim = false) {
    run_connect_attempt<FakeSession>(
        shared,
        [&]() -> std::shared_ptr<FakeSession> {
          if (fail_claim) throw Error("Join code refused");
          return session;
        },
        [](FakeSession& s) { s.aim_assist = "on"; }, true);
  }
};

TEST(ConnectWorker, SuccessPostsTheStartedSession) {
  Attempt a;
  a.run();
  auto result = a.shared.results.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->session, a.session);
  EXPECT_TRUE(a.session->started);
  EXPECT_EQ(a.session->aim_assist, "on");
  EXPECT_EQ(a.session->closes, 0);
}

TEST(ConnectWorker, FailurePostsItsText) {
  Attempt a;
  a.run(true);
  auto result = a.shared.results.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->session, nullptr);
  EXPECT_EQ(result->error, "Join code refused");
}

TEST(ConnectWorker, CancelledBeforeStartClosesAndPostsNothing) {
  Attempt a;
  a.shared.cancel.set();
  a.run();
  EXPECT_FALSE(a.session->started);
  EXPECT_EQ(a.session->closes, 1);
  EXPECT_FALSE(a.shared.results.take());
}

TEST(ConnectWorker, ShutdownDuringStartStillClosesTheSession) {
  Attempt a;
  a.session->on_start = [&] { a.shared.cancel.set(); };
  a.run();
  EXPECT_EQ(a.session->closes, 1);
  EXPECT_FALSE(a.shared.results.take());
}

TEST(ConnectWorker, ResultsClosedAtShutdownAreRefusedAndTheWorkerCloses) {
  Attempt a;
  // Shutdown drained the queue between the worker's cancel check and its post.
  a.session->on_start = [&] { EXPECT_TRUE(a.shared.results.close_and_drain().empty()); };
  // The cancel flag stays clear here, so only the refused post can tell the worker to close the
  // session.
  a.run();
  EXPECT_EQ(a.session->closes, 1);
}

TEST(ConnectWorker, DrainReturnsWaitingSessionsForShutdownToClose) {
  Attempt a;
  a.run();
  auto left = a.shared.results.close_and_drain();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session, a.session);
  EXPECT_FALSE(a.shared.results.post({nullptr, "late"}));
}

}  // namespace
}  // namespace veltrane

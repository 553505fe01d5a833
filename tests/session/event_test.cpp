#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltrane {
namespace {

// A window clears its waker before it shuts down the queue the waker posts into: a call already
// under way must be over by the time the clearing returns.
TEST(EventWaker, ClearingWaitsForAWakeUnderWay) {
  Event event;
  Event entered, release;
  std::atomic<bool> released{false};
  event.set_waker([&] {
    entered.set();
    release.wait(5.0);
  });
  std::thread setter([&] { event.set(); });
  ASSERT_TRUE(entered.wait(5.0));

  std::atomic<bool> cleared_after_release{false};
  std::thread clearer([&] {
    event.set_waker({});
    cleared_after_release = released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a clearing that does not wait
  released = true;
  release.set();
  clearer.join();
  setter.join();
  EXPECT_TRUE(cleared_after_release) << "the waker was cleared while it still ran";

  int calls = 0;
  event.set_waker([&] { ++calls; });
  event.set_waker({});
  event.set();
  EXPECT_EQ(calls, 0) << "a cleared waker was called";
  EXPECT_TRUE(event.is_set());
}

}  // namespace
}  // namespace veltrane

#include "session/clock_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane {
namespace {

// One status exchange against a host whose clock reads the local one plus `offset`: the request
// takes `there` ms to reach it, the reply `back` ms to return.
struct TimedExchange {
  double gap;  // local ms since the previous reply arrived
  double there;
  double back;
  double offset;
  double expected;  // the filter's offset after this exchange
};

std::vector<TimedExchange> repeat(int times, TimedExchange exchange) { return std::vector<TimedExchange>(times, exchange); }

std::vector<TimedExchange> then(std::vector<TimedExchange> first, const std::vector<TimedExchange>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

TEST(ClockFilter, TrustsTheQuickestRecentExchange) {
  const TimedExchange quick{500, 20, 20, 1000, 1000};
  // A reply held up 1.5 s on its way back: its midpoint alone would put the host 750 ms early.
  const TimedExchange held_up{500, 20, 1520, 1000, 1000};
  struct Case {
    const char* what;
    std::vector<TimedExchange> exchanges;
  };
  const std::vector<Case> cases = {
      {"the first exchange is taken as it is", {{0, 30, 10, 1000, 1010}}},
      {"three slow replies do not move it", then(repeat(5, quick), repeat(3, held_up))},
      {"slow replies up to a full window less one do not move it",
       then(repeat(1, quick), repeat(static_cast<int>(CLOCK_SAMPLES) - 1, held_up))},
      {"slow replies filling the whole window are followed",
       then(then(repeat(1, quick), repeat(static_cast<int>(CLOCK_SAMPLES) - 1, held_up)),
            {{500, 20, 1520, 1000, 250}})},
      {"a quicker exchange is adopted at once", {{0, 50, 50, 1000, 1000}, {500, 10, 10, 1004, 1004}}},
      {"a slow first reply gives way to the next quick one", {{0, 20, 1520, 1000, 250}, {2000, 20, 20, 1000, 1000}}},
      {"a step of the host clock is followed once the window has passed",
       then(then(repeat(static_cast<int>(CLOCK_SAMPLES), quick),
                 repeat(static_cast<int>(CLOCK_SAMPLES) - 1, {500, 21, 21, 6000, 1000})),
            {{500, 21, 21, 6000, 6000}})},
      {"after a long silence the old exchanges no longer count",
       then(repeat(3, quick), {{CLOCK_SAMPLE_AGE_MS + 1000, 20, 1520, 1000, 250}})},
  };
  for (const Case& c : cases) {
    ClockFilter filter;
    EXPECT_FALSE(filter.offset().has_value());
    double sent = 100000.0;
    for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
      const TimedExchange& x = c.exchanges[i];
      sent += x.gap;
      const double server = sent + x.there + x.offset;
      const double answered = sent + x.there + x.back;
      EXPECT_DOUBLE_EQ(filter.add(server, sent, answered), x.expected) << c.what << ", exchange " << i;
      EXPECT_EQ(filter.offset(), x.expected) << c.what << ", exchange " << i;
      sent = answered;
    }
  }
}

TEST(ClockFilter, TheRoundTripIsThatOfTheTrustedExchange) {
  ClockFilter filter;
  EXPECT_FALSE(filter.round_trip().has_value());
  filter.add(1000.0, 0.0, 40.0);       // 40 ms
  filter.add(2000.0, 1000.0, 1006.0);  // 6 ms: trusted from now on
  filter.add(3000.0, 2000.0, 2090.0);  // 90 ms, held up
  ASSERT_TRUE(filter.round_trip().has_value());
  EXPECT_DOUBLE_EQ(*filter.round_trip(), 6.0);
}

}  // namespace
}  // namespace veltrane

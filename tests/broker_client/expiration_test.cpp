#include "broker_client/expiration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "foundation/clock.hpp"

namespace tarvelo::broker {
namespace {

struct Zone {
  const char* tz;      // POSIX TZ string: no zone database needed
  int utc_offset;      // seconds east of UTC
};

// 2024-03-14 12:00:00 UTC.
constexpr int64_t kUtcNoon = 1710417600;

class ExpirationTest : public ::testing::TestWithParam<Zone> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    setenv("TZ", GetParam().tz, 1);
    tzset();
    clock_ = std::make_shared<ManualClock>(0.0);
    previous_ = set_clock(clock_);
  }
  void TearDown() override {
    set_clock(previous_);
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Epoch of local wall time h:m:s on the test day (`day` days later),
  // worked out from the zone's offset, independently of the code under test.
  int64_t local(int h, int m, int s, int day = 0) const {
    return kUtcNoon - GetParam().utc_offset + (h - 12) * 3600 + m * 60 + s + day * 86400;
  }
  // Sets both the local clock and the server timestamp to a local wall time.
  double at(int h, int m, double s, int day = 0) {
    const double ts = static_cast<double>(local(h, m, 0, day)) + s;
    clock_->set(ts);
    return ts;
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
  std::optional<std::string> old_tz_;
};

TEST_P(ExpirationTest, DateToTimestampUsesTheLocalZone) {
  std::tm dt{};
  dt.tm_year = 2024 - 1900;
  dt.tm_mon = 2;
  dt.tm_mday = 14;
  dt.tm_hour = 12;
  EXPECT_EQ(date_to_timestamp(dt), static_cast<double>(local(12, 0, 0)));
}

TEST_P(ExpirationTest, ChoiceAtTheBoundaries) {
  struct Case {
    int h, m, s;
    int duration;
    int want_h, want_m, want_day;
    int want_index;
  };
  const Case cases[] = {
      // 30 s margin of the first minute mark.
      {12, 0, 29, 1, 12, 1, 0, 0},
      {12, 0, 30, 1, 12, 2, 0, 0},
      {12, 0, 59, 1, 12, 2, 0, 0},
      // 300 s margin of the quarter-hour marks; equal distances keep the lower index.
      {12, 9, 45, 5, 12, 15, 0, 4},
      {12, 10, 0, 5, 12, 15, 0, 4},
      {12, 10, 0, 15, 12, 30, 0, 5},
      {12, 0, 0, 10, 12, 5, 0, 4},
      {12, 3, 0, 10, 12, 15, 0, 5},
      // Nearest candidate for durations nothing matches.
      {12, 0, 0, 7, 12, 5, 0, 4},
      {12, 0, 0, 30, 12, 30, 0, 6},
      {12, 0, 0, 60, 13, 0, 0, 8},
      // The last candidate: the 50th quarter-hour, next day 00:30.
      {12, 0, 0, 750, 0, 30, 1, 54},
      {12, 0, 0, 1000, 0, 30, 1, 54},
      {12, 0, 0, 735, 0, 15, 1, 53},
      // Zero and negative durations.
      {12, 0, 0, 0, 12, 1, 0, 0},
      {12, 0, 0, -5, 12, 1, 0, 0},
      // Day roll-over.
      {23, 58, 40, 1, 0, 0, 1, 0},
      {23, 58, 40, 15, 0, 15, 1, 5},
      {23, 50, 0, 10, 0, 0, 1, 5},
      {23, 59, 29, 1, 0, 0, 1, 0},
      {23, 59, 30, 1, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    const double ts = at(c.h, c.m, c.s);
    const auto [expiry, index] = get_expiration_time(ts, c.duration);
    SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s << " duration " << c.duration);
    EXPECT_EQ(expiry, local(c.want_h, c.want_m, 0, c.want_day));
    EXPECT_EQ(index, c.want_index);
  }
}

TEST_P(ExpirationTest, LocalClockAheadOfTheServer) {
  // Candidates come from the server time; seconds left from the local clock.
  const double server = static_cast<double>(local(12, 0, 25));
  clock_->set(server + 40);
  const auto [expiry, index] = get_expiration_time(server, 1);
  EXPECT_EQ(expiry, local(12, 2, 0));
  EXPECT_EQ(index, 1);
}

TEST_P(ExpirationTest, YearRollOver) {
  // 2024-12-31 23:59:10 local: 18 days after the test day.
  const double ts = at(23, 59, 10, 292);
  const auto [expiry, index] = get_expiration_time(ts, 1);
  EXPECT_EQ(expiry, local(0, 0, 0, 293));
  EXPECT_EQ(index, 0);
  std::tm tm = clock().local_time(static_cast<std::time_t>(expiry));
  EXPECT_EQ(tm.tm_year, 2025 - 1900);
  EXPECT_EQ(tm.tm_yday, 0);
}

TEST_P(ExpirationTest, RemainingTimeListing) {
  auto list = get_remaning_time(at(12, 0, 0));
  ASSERT_EQ(list.size(), 16u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list[static_cast<std::size_t>(i)], (std::pair<int, int64_t>{i + 1, 60 * (i + 1)}));
  }
  for (int k = 1; k <= 11; ++k) {
    EXPECT_EQ(list[static_cast<std::size_t>(4 + k)], (std::pair<int, int64_t>{15 * k, 900 * k}));
  }
  EXPECT_EQ(list.back(), (std::pair<int, int64_t>{165, 9900}));

  list = get_remaning_time(at(12, 10, 0));
  EXPECT_EQ(list[0].second, 60);
  EXPECT_EQ(list[4].second, 300);
  EXPECT_EQ(list[5], (std::pair<int, int64_t>{15, 1200}));

  list = get_remaning_time(at(12, 0, 40));
  EXPECT_EQ(list[0], (std::pair<int, int64_t>{1, 80}));
  EXPECT_EQ(list[5], (std::pair<int, int64_t>{15, 860}));

  // The fifth minute mark can also be the first quarter-hour mark.
  list = get_remaning_time(at(12, 9, 45));
  EXPECT_EQ(list[4], (std::pair<int, int64_t>{5, 315}));
  EXPECT_EQ(list[5], (std::pair<int, int64_t>{15, 315}));

  // 301 s ahead is enough for a quarter-hour mark.
  list = get_remaning_time(at(12, 9, 59));
  EXPECT_EQ(list[5], (std::pair<int, int64_t>{15, 301}));
}

TEST_P(ExpirationTest, FractionalTimestampCountsForTheFirstMark) {
  // 30.5 s before 12:01:00 is enough; the local clock is cut to 12:00:29.
  auto list = get_remaning_time(at(12, 0, 29.5));
  EXPECT_EQ(list[0], (std::pair<int, int64_t>{1, 31}));
  list = get_remaning_time(at(12, 0, 30.0));
  EXPECT_EQ(list[0], (std::pair<int, int64_t>{1, 90}));
  list = get_remaning_time(at(12, 0, 30.5));
  EXPECT_EQ(list[0], (std::pair<int, int64_t>{1, 90}));
}

TEST_P(ExpirationTest, NonFiniteTimestampIsAnError) {
  EXPECT_THROW(get_expiration_time(std::nan(""), 1), std::invalid_argument);
  EXPECT_THROW(get_remaning_time(HUGE_VAL), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Zones, ExpirationTest,
                         ::testing::Values(Zone{"UTC0", 0}, Zone{"<+0530>-5:30", 19800},
                                           Zone{"<-0330>3:30", -12600}),
                         [](const auto& info) {
                           return info.param.utc_offset == 0  ? std::string("UTC")
                                  : info.param.utc_offset > 0 ? std::string("Plus0530")
                                                              : std::string("Minus0330");
                         });

}  // namespace
}  // namespace tarvelo::broker

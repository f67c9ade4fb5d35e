/*
 * Checks the platform's civil-time conversions in both directions: UTC seconds to local or UTC
 * calendar fields and back, under time zones set per case through TZ, and rejection of fields
 * outside their ranges. ZoneGuard must exist before each conversion so that tzset has loaded the
 * zone the case expects.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace salvor::platform {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // A null getenv result leaves old_ empty, which tells the destructor to remove TZ rather than
    // restore a value.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // tzset runs after restoring so that later conversions in the process see the earlier zone
  // again, not the test's.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Equal only when all six date and time fields match.
bool SameCivil(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

struct ZoneCase {
  const char* zone;
  int64_t utc;
  CivilTime local;
};

TEST(LocalTime, ConvertsBothWaysInFixedZonesAcrossSummerTime) {
  // Example: 1704067200 is 2024-01-01 00:00 UTC, so Berlin shows 01:00 and Shanghai 08:00. The
  // spring pair is 60 seconds apart, yet local time jumps from 01:59 to 03:00 because that day has
  // no 02:xx hour.
  const ZoneCase cases[] = {
      // Berlin: winter is UTC+1, summer UTC+2.
      {"Europe/Berlin", 1704067200, {2024, 1, 1, 1, 0, 0}},
      {"Europe/Berlin", 1719792000, {2024, 7, 1, 2, 0, 0}},
      // The last minute before the spring change and the first after it.
      {"Europe/Berlin", 1711846740, {2024, 3, 31, 1, 59, 0}},
      {"Europe/Berlin", 1711846800, {2024, 3, 31, 3, 0, 0}},
      // Shanghai keeps UTC+8 all year.
      {"Asia/Shanghai", 1704067200, {2024, 1, 1, 8, 0, 0}},
      {"Asia/Shanghai", 1719792000, {2024, 7, 1, 8, 0, 0}},
      {"UTC", 0, {1970, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utc));
    // The guard lives for one iteration, so each case runs in its own zone and TZ is restored
    // before the next one.
    ZoneGuard zone(c.zone);
    const auto local = UtcSecondsToLocal(c.utc);
    ASSERT_TRUE(local);
    EXPECT_TRUE(SameCivil(*local, c.local));
    // The expected local fields must map back to the same instant; the 03:00 case must resolve to
    // summer time.
    EXPECT_EQ(LocalToUtcSeconds(c.local), c.utc);
  }
}

TEST(LocalTime, OneSecondBeforeTheEpochIsARealMoment) {
  ZoneGuard zone("UTC");
  // The result -1 must come back as a value and not be taken for a failure, through both the local
  // and the UTC path.
  EXPECT_EQ(LocalToUtcSeconds({1969, 12, 31, 23, 59, 59}), -1);
  EXPECT_EQ(UtcToUtcSeconds({1969, 12, 31, 23, 59, 59}), -1);
}

TEST(UtcTime, RoundTripsAndRefusesImpossibleDates) {
  const auto t = UtcSecondsToUtc(951782400);  // 2000-02-29, a leap day
  ASSERT_TRUE(t);
  EXPECT_TRUE(SameCivil(*t, {2000, 2, 29, 0, 0, 0}));
  EXPECT_EQ(UtcToUtcSeconds(*t), 951782400);

  const CivilTime bad[] = {{2023, 2, 29, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0},
                           {2024, 4, 31, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
                           {2024, 1, 0, 0, 0, 0},  {2024, 1, 1, 0, 0, -1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::to_string(b.year) + "-" + std::to_string(b.month) + "-" +
                 std::to_string(b.day) + " " + std::to_string(b.hour) + ":" +
                 std::to_string(b.minute) + ":" + std::to_string(b.second));
    EXPECT_FALSE(UtcToUtcSeconds(b));
    EXPECT_FALSE(LocalToUtcSeconds(b));
  }
}

}  // namespace
}  // namespace salvor::platform

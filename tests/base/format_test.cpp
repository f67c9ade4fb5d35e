/*
 * Pins the exact text produced by the size, duration and time formatters, including unit switches,
 * dropped remainders and rejected ISO instants. Each table-driven test streams its raw input after
 * a failed comparison, so the failing row is named. The ISO test installs a fixed time-zone rule
 * for its own scope, and the current-time test checks only the shape of the text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/strings.h"
#include "local_time_zone.h"

namespace salvor {
namespace {

constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

struct SizeCase {
  uint64_t value;
  const char16_t* expected;
};

// The sector table implies 2048 sectors to the MB. The count is cut to whole units one step below
// the shown unit before the quotient is rounded to two places: 3 * 2^20 sectors is 1536 MiB, shown
// as 1536 / 1024 = 1.50(GB).
TEST(Format, SectorCountsSwitchUnitsAndDropInnerFractions) {
  const SizeCase cases[] = {
      {0, u"0.00(MB)"},
      {2047, u"0.00(MB)"},  // whole MiB only: not rounded up to 1.00
      {2048, u"1.00(MB)"},
      {(uint64_t{1} << 21) - 1, u"1023.00(MB)"},
      {uint64_t{1} << 21, u"1.00(GB)"},
      {3 * (uint64_t{1} << 20), u"1.50(GB)"},
      {1029 * 2048 + 2047, u"1.00(GB)"},  // 1029 MiB: 1.0048 -> 1.00, the odd sectors dropped
      {(uint64_t{1} << 31) - 1, u"1024.00(GB)"},
      {uint64_t{1} << 31, u"1.00(TB)"},
      {1029 * (uint64_t{1} << 21) + (uint64_t{1} << 21) - 1, u"1.00(TB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatSectors(c.value), c.expected) << c.value;
  }
}

// Below 1024 bytes the count is printed bare. Only the final quotient is rounded: kMiB - 1 bytes
// is 1023.999 KiB, which prints as 1024.00(KB) because the unit moves only at a full MiB, and
// UINT64_MAX, cut to whole GiB, rounds up to 2^24 TiB.
TEST(Format, ByteCountsSwitchUnitsAndDropInnerFractions) {
  const SizeCase cases[] = {
      {0, u"0(B)"},
      {1023, u"1023(B)"},
      {1024, u"1.00(KB)"},
      {1536, u"1.50(KB)"},
      {kMiB - 1, u"1024.00(KB)"},
      {kMiB, u"1.00(MB)"},
      // 1029 KiB plus 1023 bytes would be 1.0058 MiB (1.01); the bytes are dropped first.
      {1029 * kKiB + 1023, u"1.00(MB)"},
      {kGiB, u"1.00(GB)"},
      {1029 * kMiB + kMiB - 1, u"1.00(GB)"},
      {kTiB - 1, u"1024.00(GB)"},
      {kTiB, u"1.00(TB)"},
      {1029 * kGiB + kGiB - 1, u"1.00(TB)"},
      {UINT64_MAX, u"16777216.00(TB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c.value), c.expected) << c.value;
  }
}

// Input is seconds; minutes and seconds are zero-padded once shown, while hours are neither padded
// nor wrapped at 24.
TEST(Format, DurationsGrowFieldsAtTheMinuteAndHour) {
  const SizeCase cases[] = {
      {0, u"00"},         {59, u"59"},        {60, u"01:00"},       {3599, u"59:59"},
      {3600, u"1:00:00"}, {3661, u"1:01:01"}, {86399, u"23:59:59"}, {360000, u"100:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.expected) << c.value;
  }
}

TEST(Format, PackedTimesPrintWithTwoSpacesAndZeroAsTheNoTimeText) {
  // kNoTime prints without a seconds field, while 0x420000, the packing of 1980-01-01 00:00:00,
  // prints in full.
  EXPECT_EQ(FormatPackedTime(kNoTime), u"1900-01-01  00:00");
  EXPECT_EQ(FormatPackedTime(0x420000), u"1980-01-01  00:00:00");
  EXPECT_EQ(FormatPackedTime(PackTime(2024, 3, 5, 14, 7, 9)), u"2024-03-05  14:07:09");
  EXPECT_EQ(FormatPackedTime(PackTime(2043, 12, 31, 23, 59, 59)), u"2043-12-31  23:59:59");
}

TEST(Format, IsoUtcInstantsBecomeLocalTime) {
  // The rule gives UTC+1 in winter and UTC+2 in summer; the guard puts TZ back when the test ends.
  test::LocalTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char16_t* input;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"2021-06-15T10:20:30Z", u"2021-06-15 12:20:30"},  // summer time, +2
      {u"2021-1-5T3:4:5Z", u"2021-01-05 04:04:05"},       // unpadded fields, winter, +1
      {u"2020-12-31T23:30:00Z", u"2021-01-01 00:30:00"},  // across the year
      {u"2021-06-15T10:20:30.25Z", u"2021-06-15 12:20:30"},
      // Not an instant: nothing is made up.
      {u"", u""},
      {u"2021-06-15", u""},
      {u"2021-06-15 10:20:30Z", u""},
      {u"2021-13-15T10:20:30Z", u""},
      {u"2021-06-15T24:20:30Z", u""},
      {u"99999999999-06-15T10:20:30Z", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIsoUtc(c.input), c.expected) << Utf16ToUtf8(c.input);
  }
}

TEST(Format, NowHasTheDateAndTimeShape) {
  const std::string now = Utf16ToUtf8(FormatNow());
  ASSERT_EQ(now.size(), 19u) << now;
  for (size_t i = 0; i < now.size(); ++i) {
    // The expected text is YYYY-MM-DD HH:MM:SS with a single space, unlike the two spaces of
    // packed times; '9' marks a position that may hold any digit.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '9';
    if (expected == '9') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], expected) << now;
    }
  }
}

}  // namespace
}  // namespace salvor

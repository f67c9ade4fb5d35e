/*
 * Checks the 32-bit packed time layout, the clamping applied when packing, the raw reading of
 * stored bits, and conversion from Unix and file times through the local zone. The layout these
 * tests spell out is year minus 1980 in bits 26-31, month in 22-25, day in 17-21, hour in 12-16,
 * minute in 6-11 and second in 0-5, with seconds kept whole.
 */
#include "base/packed_time.h"

#include <gtest/gtest.h>

#include "local_time_zone.h"

namespace salvor {
namespace {

TEST(PackedTime, FieldsLandInTheirBits) {
  EXPECT_EQ(PackTime(1980, 1, 1, 0, 0, 0), 0x420000u);
  EXPECT_EQ(PackTime(2024, 3, 5, 14, 7, 9),
            (44u << 26) | (3u << 22) | (5u << 17) | (14u << 12) | (7u << 6) | 9u);
  // 2043 is the latest year, since 63 fills the six year bits.
  EXPECT_EQ(PackTime(2043, 12, 31, 23, 59, 59), 0xFF3F7EFBu);
}

TEST(PackedTime, PackingClampsFieldsThatDoNotFit) {
  struct Case {
    TimeFields in;
    TimeFields stored;
  };
  // Out-of-range months and days become 1, while hours, minutes and seconds clamp into range.
  // Years below 100 count from 1980, years 100 to 1979 and negatives become 1980, and the offset
  // is then taken modulo 64: 99 gives 1980 + 35 = 2015, and 2050 gives 70 mod 64 = 6, so 1986.
  const Case cases[] = {
      {{2024, 13, 5, 10, 20, 30}, {2024, 1, 5, 10, 20, 30}},  // month 13 -> 1
      {{2024, 0, 5, 10, 20, 30}, {2024, 1, 5, 10, 20, 30}},   // month 0 -> 1
      {{2024, 6, 0, 10, 20, 30}, {2024, 6, 1, 10, 20, 30}},   // day 0 -> 1
      {{2024, 6, 32, 10, 20, 30}, {2024, 6, 1, 10, 20, 30}},  // day 32 -> 1
      {{2024, 6, 5, 24, 60, 60}, {2024, 6, 5, 23, 59, 59}},   // hour, minute, second
      {{2024, 6, 5, -1, -5, -9}, {2024, 6, 5, 0, 0, 0}},      // negatives -> 0
      {{24, 6, 5, 1, 2, 3}, {2004, 6, 5, 1, 2, 3}},           // below 100: from 1980
      {{0, 6, 5, 1, 2, 3}, {1980, 6, 5, 1, 2, 3}},
      {{99, 6, 5, 1, 2, 3}, {2015, 6, 5, 1, 2, 3}},   // 1980 + 99, modulo 64
      {{100, 6, 5, 1, 2, 3}, {1980, 6, 5, 1, 2, 3}},  // 100-1979 -> 1980
      {{1979, 6, 5, 1, 2, 3}, {1980, 6, 5, 1, 2, 3}},
      {{-5, 6, 5, 1, 2, 3}, {1980, 6, 5, 1, 2, 3}},
      {{2043, 6, 5, 1, 2, 3}, {2043, 6, 5, 1, 2, 3}},
      {{2044, 6, 5, 1, 2, 3}, {1980, 6, 5, 1, 2, 3}},  // modulo 64
      {{2050, 6, 5, 1, 2, 3}, {1986, 6, 5, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnpackTime(PackTime(c.in)), c.stored)
        << c.in.year << "-" << c.in.month << "-" << c.in.day << " " << c.in.hour << ":"
        << c.in.minute << ":" << c.in.second;
  }
}

TEST(PackedTime, UnpackingKeepsOutOfRangeBitsAsStored) {
  // Times read from a disk are shown as stored, not repaired.
  const PackedTime raw = (63u << 26) | (15u << 22) | (0u << 17) | (31u << 12) | (63u << 6) | 63u;
  EXPECT_EQ(UnpackTime(raw), (TimeFields{2043, 15, 0, 31, 63, 63}));
}

TEST(PackedTime, UnixAndFileTimesConvertThroughTheLocalZone) {
  test::LocalTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t summer = 1623752430;  // 2021-06-15 10:20:30 UTC
  const PackedTime packed = PackUnixTime(summer);
  EXPECT_EQ(UnpackTime(packed), (TimeFields{2021, 6, 15, 12, 20, 30}));
  EXPECT_EQ(UnpackToUnixTime(packed), summer);

  const int64_t winter = 1609457400;  // 2020-12-31 23:30:00 UTC
  EXPECT_EQ(UnpackTime(PackUnixTime(winter)), (TimeFields{2021, 1, 1, 0, 30, 0}));

  // File times count 100 ns ticks from 1601; this constant is the Unix epoch on that scale, and
  // one second is 10000000 ticks.
  constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
  // Adding 9999999 ticks, just under a second, shows the extra ticks truncate. One second before
  // the Unix epoch is 1970-01-01 00:59:59 local, whose year then clamps to 1980.
  const uint64_t file_time = kUnixEpochAsFileTime + uint64_t(summer) * 10000000 + 9999999;
  EXPECT_EQ(PackFileTime(file_time), packed);  // sub-second ticks are dropped
  EXPECT_EQ(PackFileTime(0), kNoTime);
  // Before 1980 the year clamps; the rest is kept.
  EXPECT_EQ(UnpackTime(PackFileTime(kUnixEpochAsFileTime - 10000000)),
            (TimeFields{1980, 1, 1, 0, 59, 59}));
  // The largest tick count converts without overflow (the sanitizer build checks).
  (void)PackFileTime(UINT64_MAX);

  EXPECT_EQ(UnpackToUnixTime(kNoTime), std::nullopt);
}

}  // namespace
}  // namespace salvor

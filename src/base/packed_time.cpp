/*
 * Converts field values, Unix seconds and FILETIME ticks into the 32-bit packed stamp and back.
 * Conversions through Unix time pass through the platform's local-time functions, so a packed
 * stamp holds local wall-clock time: PackFileTime feeds PackUnixTime, which feeds PackTime, and
 * UnpackToUnixTime reverses the chain through UnpackTime.
 */
#include "base/packed_time.h"

#include "platform/platform.h"

namespace salvor {

namespace {

// FILETIME ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
// FILETIME ticks are 100 ns each, so 10,000,000 make one second.
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;

// An out-of-range value is replaced, not pulled to the nearer bound: month 13 becomes 1, not 12.
int ClampRange(int value, int low, int high, int replacement) {
  return (value < low || value > high) ? replacement : value;
}

int ClampHigh(int value, int high) {
  if (value < 0) return 0;
  return value > high ? high : value;
}

}  // namespace

PackedTime PackTime(int year, int month, int day, int hour, int minute, int second) {
  uint32_t year_offset = 0;
  if (year >= 1980) {
    // 2024 stores 44; 2044 wraps to 0 and reads back as 1980.
    year_offset = static_cast<uint32_t>(year - 1980) % 64;
  } else if (year >= 0 && year < 100) {
    // Two-digit years count from 1980: year 5 stores 5 and reads back as 1985.
    year_offset = static_cast<uint32_t>(year) % 64;
  }  // 100-1979 and negative years: 1980
  const auto m = static_cast<uint32_t>(ClampRange(month, 1, 12, 1));
  const auto d = static_cast<uint32_t>(ClampRange(day, 1, 31, 1));
  const auto h = static_cast<uint32_t>(ClampHigh(hour, 23));
  const auto mi = static_cast<uint32_t>(ClampHigh(minute, 59));
  const auto s = static_cast<uint32_t>(ClampHigh(second, 59));
  return (year_offset << 26) | (m << 22) | (d << 17) | (h << 12) | (mi << 6) | s;
}

PackedTime PackTime(const TimeFields& f) {
  return PackTime(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

TimeFields UnpackTime(PackedTime time) {
  TimeFields f;
  // A 32-bit value shifted right by 26 leaves only the 6 year bits, so no mask is needed; month
  // 13-15 or day 0 are returned unchecked.
  f.year = 1980 + static_cast<int>(time >> 26);
  f.month = static_cast<int>((time >> 22) & 0xF);
  f.day = static_cast<int>((time >> 17) & 0x1F);
  f.hour = static_cast<int>((time >> 12) & 0x1F);
  f.minute = static_cast<int>((time >> 6) & 0x3F);
  f.second = static_cast<int>(time & 0x3F);
  return f;
}

PackedTime PackUnixTime(int64_t unix_seconds) {
  const std::optional<platform::CivilTime> t = platform::UtcSecondsToLocal(unix_seconds);
  // PackTime never returns 0, because the month is at least 1, so kNoTime here only marks a failed
  // conversion.
  if (!t) return kNoTime;
  return PackTime(t->year, t->month, t->day, t->hour, t->minute, t->second);
}

std::optional<int64_t> UnpackToUnixTime(PackedTime time) {
  if (time == kNoTime) return std::nullopt;
  const TimeFields f = UnpackTime(time);
  platform::CivilTime t;
  t.year = f.year;
  t.month = f.month;
  t.day = f.day;
  t.hour = f.hour;
  t.minute = f.minute;
  t.second = f.second;
  return platform::LocalToUtcSeconds(t);
}

PackedTime PackFileTime(uint64_t file_time) {
  if (file_time == 0) return kNoTime;
  // Seconds are taken in unsigned arithmetic first so no tick count can overflow; the
  // floor keeps instants before 1970 on the right second.
  int64_t seconds = 0;
  if (file_time >= kFileTimeUnixEpoch) {
    seconds = static_cast<int64_t>((file_time - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
  } else {
    // Rounding the distance up gives the floor: 5 ticks before 1970 become -1 second, not 0.
    const uint64_t before = kFileTimeUnixEpoch - file_time;
    seconds =
        -static_cast<int64_t>((before + kFileTimeTicksPerSecond - 1) / kFileTimeTicksPerSecond);
  }
  return PackUnixTime(seconds);
}

}  // namespace salvor

// UTC seconds <-> civil time, local through the time-zone database or UTC.
#include <time.h>

#include <chrono>
#include <limits>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The fields must name a real moment: mktime and timegm would otherwise quietly roll
// February 30 over into March, which hides a corrupt date behind a plausible one.
bool Valid(const CivilTime& t) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < -100000 || t.year > 100000) return false;
  if (t.month < 1 || t.month > 12) return false;
  const int days = kDays[t.month - 1] + (t.month == 2 && IsLeap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > days) return false;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return false;
  return t.second >= 0 && t.second <= 60;  // 60: a leap second as some clocks write it
}

struct tm ToTm(const CivilTime& t) {
  struct tm out {};
  out.tm_year = t.year - 1900;
  out.tm_mon = t.month - 1;
  out.tm_mday = t.day;
  out.tm_hour = t.hour;
  out.tm_min = t.minute;
  out.tm_sec = t.second;
  out.tm_isdst = -1;  // let the zone rules decide whether summer time applies
  return out;
}

CivilTime FromTm(const struct tm& t) {
  return CivilTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

bool FitsTimeT(int64_t seconds) {
  return seconds >= std::numeric_limits<time_t>::min() &&
         seconds <= std::numeric_limits<time_t>::max();
}

}  // namespace

std::optional<CivilTime> UtcSecondsToLocal(int64_t unix_seconds) {
  if (!FitsTimeT(unix_seconds)) return std::nullopt;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm out {};
  if (!::localtime_r(&t, &out)) return std::nullopt;
  return FromTm(out);
}

std::optional<int64_t> LocalToUtcSeconds(const CivilTime& local) {
  if (!Valid(local)) return std::nullopt;
  struct tm in = ToTm(local);
  const time_t t = ::mktime(&in);
  // -1 is both the error answer and a real moment (one second before the epoch).
  if (t == static_cast<time_t>(-1)) {
    const std::optional<CivilTime> back = UtcSecondsToLocal(-1);
    if (!back || back->year != local.year || back->month != local.month || back->day != local.day ||
        back->hour != local.hour || back->minute != local.minute || back->second != local.second) {
      return std::nullopt;
    }
  }
  return static_cast<int64_t>(t);
}

std::optional<CivilTime> UtcSecondsToUtc(int64_t unix_seconds) {
  if (!FitsTimeT(unix_seconds)) return std::nullopt;
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm out {};
  if (!::gmtime_r(&t, &out)) return std::nullopt;
  return FromTm(out);
}

std::optional<int64_t> UtcToUtcSeconds(const CivilTime& utc) {
  if (!Valid(utc)) return std::nullopt;
  struct tm in = ToTm(utc);
  in.tm_isdst = 0;
  const time_t t = ::timegm(&in);
  if (t == static_cast<time_t>(-1) && !(utc.year == 1969 && utc.month == 12 && utc.day == 31 &&
                                        utc.hour == 23 && utc.minute == 59 && utc.second == 59)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

int64_t NowUtcSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace salvor::platform

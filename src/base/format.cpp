/*
 * Turns sector and byte counts, packed and ISO times, and durations into display strings. The size
 * forms pick a unit by thresholds and truncate to a whole count of the next smaller unit before
 * the last division, so only that step keeps a fraction. The time forms go through the platform's
 * UTC and local conversions. An ISO text that fails parsing, range checks or conversion gives an
 * empty string. The two file-local helpers form a cursor-based parser used only by FormatIsoUtc.
 */
#include "base/format.h"

#include <optional>

#include "base/strings.h"
#include "platform/platform.h"

namespace salvor {

namespace {

constexpr uint64_t kKiB = uint64_t{1} << 10;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

unsigned long long Ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// Parses a non-negative decimal number at `pos`, advancing past it; nullopt when no digit
// is there or the value does not fit.
std::optional<int> ParseNumber(std::u16string_view text, size_t& pos) {
  // Leading spaces, tabs and line breaks are skipped before the digits.
  while (pos < text.size() &&
         (text[pos] == u' ' || text[pos] == u'\t' || text[pos] == u'\n' || text[pos] == u'\r')) {
    ++pos;
  }
  const size_t start = pos;
  int value = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    // Guards the multiplication against int overflow, so at most nine digits are accepted. For
    // "1234567890", the value is 123456789 after nine digits, and the tenth digit is refused.
    if (value > 99999999) return std::nullopt;
    value = value * 10 + (text[pos] - u'0');
    ++pos;
  }
  // No digit at the cursor means no number; the skipped whitespace stays consumed.
  if (pos == start) return std::nullopt;
  return value;
}

// Consumes one expected character; the cursor moves only on a match.
bool Expect(std::u16string_view text, size_t& pos, char16_t c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::u16string FormatSectors(uint64_t sectors) {
  // 2048 sectors of 512 bytes make one MiB.
  const uint64_t mib = sectors / 2048;
  // Below 2^21 sectors (1 GiB) the result is in MB, and below 2^31 (1 TiB) in GB from whole MiB.
  // For example, 3,000,000 sectors give 1464 MiB and "1.43(GB)".
  if (sectors < (uint64_t{1} << 21)) return Format16("%0.2f(MB)", static_cast<double>(mib));
  if (sectors < (uint64_t{1} << 31)) return Format16("%0.2f(GB)", static_cast<double>(mib) / 1024);
  // The shift drops the partial GiB before the TB division.
  const uint64_t gib = sectors >> 21;
  return Format16("%0.2f(TB)", static_cast<double>(gib) / 1024);
}

std::u16string FormatBytes(uint64_t bytes) {
  if (bytes < kKiB) return Format16("%llu(B)", Ull(bytes));
  if (bytes < kMiB) return Format16("%.2f(KB)", static_cast<double>(bytes) / 1024);
  // Each tier divides whole units once more. For example, 1,572,864 bytes give 1536 KiB and
  // "1.50(MB)".
  if (bytes < kGiB) return Format16("%.2f(MB)", static_cast<double>(bytes / kKiB) / 1024);
  if (bytes < kTiB) return Format16("%.2f(GB)", static_cast<double>(bytes / kMiB) / 1024);
  return Format16("%.2f(TB)", static_cast<double>(bytes / kGiB) / 1024);
}

std::u16string FormatPackedTime(PackedTime time) {
  // The no-time form has no seconds field, unlike the formatted one.
  if (time == kNoTime) return u"1900-01-01  00:00";
  const TimeFields f = UnpackTime(time);
  return Format16("%d-%02d-%02d  %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
}

std::u16string FormatNow() {
  const int64_t now = platform::NowUtcSeconds();
  // Without a local form of the instant, UTC is the honest second best.
  std::optional<platform::CivilTime> t = platform::UtcSecondsToLocal(now);
  if (!t) t = platform::UtcSecondsToUtc(now);
  if (!t) t = platform::CivilTime{};
  return Format16("%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(t->year),
                  static_cast<unsigned>(t->month), static_cast<unsigned>(t->day),
                  static_cast<unsigned>(t->hour), static_cast<unsigned>(t->minute),
                  static_cast<unsigned>(t->second));
}

std::u16string FormatIsoUtc(std::u16string_view utc) {
  // Metadata comes from scanned files: anything that is not a plain, in-range instant
  // gives "" rather than a made-up date. What follows the seconds (fractions, the 'Z') is
  // not looked at.
  platform::CivilTime t;
  size_t pos = 0;
  int* const fields[] = {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second};
  const char16_t separators[] = {u'-', u'-', u'T', u':', u':'};
  // Reads six numbers separated by '-', '-', 'T', ':' and ':'. Nothing after the sixth is checked.
  // For example, "2024-3-5T14:7:9Z" fills 2024, 3, 5, 14, 7 and 9.
  for (int i = 0; i < 6; ++i) {
    const std::optional<int> v = ParseNumber(utc, pos);
    if (!v || (i < 5 && !Expect(utc, pos, separators[i]))) return {};
    *fields[i] = *v;
  }
  // Seconds up to 60 admit a leap second. Here the day is checked only against 31, and the year
  // not at all.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 60) {
    return {};
  }
  const std::optional<int64_t> seconds = platform::UtcToUtcSeconds(t);
  if (!seconds) return {};
  const std::optional<platform::CivilTime> local = platform::UtcSecondsToLocal(*seconds);
  if (!local) return {};
  return Format16("%d-%02d-%02d %02d:%02d:%02d", local->year, local->month, local->day, local->hour,
                  local->minute, local->second);
}

std::u16string FormatDuration(uint64_t seconds) {
  // Hours are not padded or capped. For example, 3725 seconds give "1:02:05", and 125 give
  // "02:05".
  if (seconds >= 3600) {
    return Format16("%llu:%02llu:%02llu", Ull(seconds / 3600), Ull(seconds / 60 % 60),
                    Ull(seconds % 60));
  }
  if (seconds >= 60) return Format16("%02llu:%02llu", Ull(seconds / 60), Ull(seconds % 60));
  return Format16("%02llu", Ull(seconds));
}

}  // namespace salvor

// The packed 32-bit local time stamp that every found file carries: FAT-like, but with
// full seconds.
//
//   bits 31-26 year - 1980 | 25-22 month | 21-17 day | 16-12 hour | 11-6 minute | 5-0 second
#pragma once

#include <cstdint>
#include <optional>

namespace salvor {

using PackedTime = uint32_t;

// 0 means "no time".
inline constexpr PackedTime kNoTime = 0;

struct TimeFields {
  int year = 0;  // full year, 1980-2043 once packed
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool operator==(const TimeFields&) const = default;
};

// Packs local time fields, clamping what does not fit: a month outside 1-12 or a day
// outside 1-31 becomes 1; an hour above 23 becomes 23, a minute or second above 59
// becomes 59 (negative ones become 0); a year below 100 counts from 1980, a year from 100
// to 1979 becomes 1980, and later years keep their value modulo 64.
PackedTime PackTime(int year, int month, int day, int hour, int minute, int second);
PackedTime PackTime(const TimeFields& fields);

// The stored fields as they are (year = 1980 + the 6-bit offset); no validation.
TimeFields UnpackTime(PackedTime time);

// Unix seconds (UTC) -> packed local time; kNoTime when the instant has no local form.
PackedTime PackUnixTime(int64_t unix_seconds);

// Packed local time -> Unix seconds (UTC); nullopt for kNoTime or a time the local
// time zone cannot place.
std::optional<int64_t> UnpackToUnixTime(PackedTime time);

// A Windows FILETIME (100 ns ticks since 1601-01-01 UTC, as NTFS and documents store it)
// -> packed local time; kNoTime for 0.
PackedTime PackFileTime(uint64_t file_time);

}  // namespace salvor

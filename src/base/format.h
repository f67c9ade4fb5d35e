// Text forms of sizes, times and durations shown in lists, progress lines and reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/packed_time.h"

namespace salvor {

// A sector count as "1023.00(MB)", "1.00(GB)" or "2.00(TB)". The MiB and GiB counts are
// whole numbers before the last division, so the MB form always ends in ".00".
std::u16string FormatSectors(uint64_t sectors);

// A byte count as "1023(B)", "1.00(KB)" ... "1.00(TB)". Every division but the last drops
// its fraction.
std::u16string FormatBytes(uint64_t bytes);

// "2024-03-05  14:07:09" (two spaces); the packed time 0 (no time) gives
// "1900-01-01  00:00".
std::u16string FormatPackedTime(PackedTime time);

// The current local time as "2024-03-05 14:07:09".
std::u16string FormatNow();

// A UTC instant written "2024-3-5T14:7:9Z" (as document metadata carries it) as local time
// "2024-03-05 15:07:09"; "" when the text is not such an instant.
std::u16string FormatIsoUtc(std::u16string_view utc);

// Elapsed or remaining seconds: "1:00:00" from one hour, "01:00" from one minute, else
// "59".
std::u16string FormatDuration(uint64_t seconds);

}  // namespace salvor

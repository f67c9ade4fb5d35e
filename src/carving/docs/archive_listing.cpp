#include "carving/docs/archive_listing.h"

#include <algorithm>
#include <cstdio>

#include "base/texts.h"
#include "carving/docs/document_text.h"

namespace salvor::docs {

std::u16string ListingTitle() {
  return GetText(u"ZipDetail") + u"\r\n";
}

std::string ListingLead(uint64_t packed, uint64_t unpacked, uint16_t dos_date, uint16_t dos_time) {
  // Sizes over 2^57 would overflow the product; such an entry has no sensible ratio anyway.
  const uint64_t percent =
      unpacked == 0 ? 0 : static_cast<uint64_t>((unsigned __int128){packed} * 100 / unpacked);
  const unsigned year = 1980 + (dos_date >> 9), month = (dos_date >> 5) & 15, day = dos_date & 31;
  const unsigned hour = dos_time >> 11, minute = (dos_time >> 5) & 63;
  // The column of dates stays aligned for percentages of one, two and three digits.
  const char* format = percent < 10    ? "%llu%%      %04u-%02u-%02u %02u:%02u   "
                       : percent < 100 ? "%llu%%     %04u-%02u-%02u %02u:%02u   "
                                       : "%llu%%    %04u-%02u-%02u %02u:%02u   ";
  char lead[96];
  const int n = std::snprintf(lead, sizeof lead, format, static_cast<unsigned long long>(percent),
                              year, month, day, hour, minute);
  return std::string(lead,
                     static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof lead) - 1)));
}

bool AppendListingLine(std::u16string& text, std::u16string_view line) {
  if (text.size() >= kListingUnits) return false;
  text += line;
  if (text.size() > kListingUnits) {
    text.resize(kListingUnits);
    return false;
  }
  return true;
}

}  // namespace salvor::docs

// The listing line shared by the ZIP and RAR entry lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace salvor::docs {

// The title line of an entry list, ending in CR LF.
std::u16string ListingTitle();

// "37%     2024-03-05 14:07   " for a packed and unpacked size and a DOS date and time;
// the caller adds the name and CR LF.
std::string ListingLead(uint64_t packed, uint64_t unpacked, uint16_t dos_date, uint16_t dos_time);

// Appends `line` to `text` while the text stays within the listing limit; false once full.
bool AppendListingLine(std::u16string& text, std::u16string_view line);

}  // namespace salvor::docs

// The hexadecimal dump the preview window shows: a header line, then 16 bytes a line with
// their offset, their values and their characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace salvor::preview {

// Bytes shown at most; the rest of the data is left out.
inline constexpr size_t kHexDumpLimit = 0x4000;
// Every line is this wide with its CR LF; the last line has no CR LF.
inline constexpr size_t kHexDumpLineWidth = 78;

std::u16string MakeHexDump(std::span<const uint8_t> data);

}  // namespace salvor::preview

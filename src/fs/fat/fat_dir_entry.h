// FAT directory entries: the directory-sector test, short and long names, and the
// conversion of a directory's entries, live and deleted, into nodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "device/part_info.h"

namespace salvor {

inline constexpr size_t kFatEntrySize = 32;
inline constexpr uint8_t kFatDeleted = 0xE5;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kAttrVolumeLabel = 0x08;
inline constexpr uint8_t kAttrDirectory = 0x10;

// Whether `bytes` hold nothing but well-formed directory entries (then zeros).
bool IsFatDirSector(std::span<const uint8_t> bytes);
// Whether one 32-byte entry passes the short-entry checks of the sector test.
bool IsValidShortEntry(std::span<const uint8_t> entry);
// Whether one 32-byte entry passes the entry checks of the sector test: a valid short
// entry, a well-formed label, or a long-name entry.
bool IsValidFatEntry(std::span<const uint8_t> entry);

// The checksum a long-name run carries of its short entry's 11 name bytes.
uint8_t ShortNameChecksum(std::span<const uint8_t> entry);
// "NAME.EXT" of a short entry through the configured code page; a deleted entry's first
// character becomes '!'.
std::u16string ShortEntryName(std::span<const uint8_t> entry);
// The code page 8-bit names are read with: the setting CodePage, else 936 for a Chinese
// language and 1252 otherwise.
uint32_t FatCodePage();

// FAT date and time -> packed local time with full seconds; 0 for a zero date.
uint32_t FatPackedTime(uint16_t date, uint16_t time);

// Turns a directory's entries into nodes below `parent` (AddNode with `link`). Returns
// the number of nodes stored. `unreadable` (one byte per sector, non-zero for a sector
// that could not be read) makes the zeros of such a sector missing entries instead of the
// end of the directory.
uint32_t ParseFatDirEntries(std::span<const uint8_t> bytes, PartInfo& part, uint32_t parent,
                            bool link, std::span<const uint8_t> unreadable = {});

}  // namespace salvor

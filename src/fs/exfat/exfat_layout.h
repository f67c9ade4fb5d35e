// Byte offsets of the fields of exFAT directory entries. Every entry is 32 bytes and starts
// with its type byte; the reader used with a field (Le16/Le32/Le64 or a byte) gives its
// width. The boot sector's fields are in device/boot_sector_layout.h (namespace exfat_boot).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/boot_sector_layout.h"

namespace salvor {

// What every directory entry shares.
namespace exfat_entry {
inline constexpr size_t kEntryType = 0x00;
}  // namespace exfat_entry

// The file entry that opens an entry set. Each timestamp is a time word then a date word.
namespace exfat_file_entry {
inline constexpr size_t kSecondaryCount = 0x01;
inline constexpr size_t kSetChecksum = 0x02;
inline constexpr size_t kFileAttributes = 0x04;
inline constexpr size_t kCreateTime = 0x08;
inline constexpr size_t kCreateDate = 0x0A;
inline constexpr size_t kLastModifiedTime = 0x0C;
inline constexpr size_t kLastModifiedDate = 0x0E;
inline constexpr size_t kLastAccessedTime = 0x10;
inline constexpr size_t kLastAccessedDate = 0x12;
}  // namespace exfat_file_entry

// The stream extension entry: where the data lies and how long it is.
namespace exfat_stream_entry {
inline constexpr size_t kGeneralSecondaryFlags = 0x01;
inline constexpr size_t kNameLength = 0x03;
inline constexpr size_t kNameHash = 0x04;
inline constexpr size_t kValidDataLength = 0x08;
inline constexpr size_t kFirstCluster = 0x14;
inline constexpr size_t kDataLength = 0x18;
}  // namespace exfat_stream_entry

// A file name entry: 15 UTF-16 units of the name.
namespace exfat_name_entry {
inline constexpr size_t kGeneralSecondaryFlags = 0x01;
inline constexpr size_t kFileName = 0x02;
}  // namespace exfat_name_entry

// The allocation bitmap entry.
namespace exfat_bitmap_entry {
inline constexpr size_t kBitmapFlags = 0x01;
inline constexpr size_t kFirstCluster = 0x14;
inline constexpr size_t kDataLength = 0x18;
}  // namespace exfat_bitmap_entry

// The up-case table entry.
namespace exfat_upcase_entry {
inline constexpr size_t kTableChecksum = 0x04;
inline constexpr size_t kFirstCluster = 0x14;
inline constexpr size_t kDataLength = 0x18;
}  // namespace exfat_upcase_entry

// The volume label entry: a count, then up to 11 UTF-16 units.
namespace exfat_label_entry {
inline constexpr size_t kCharacterCount = 0x01;
inline constexpr size_t kVolumeLabel = 0x02;
inline constexpr size_t kMaxCharacters = 11;
}  // namespace exfat_label_entry

}  // namespace salvor

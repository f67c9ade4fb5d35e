// Byte offsets of the fields of FAT directory entries, short and long-name. The reader used
// with a field (Le16/Le32 or a byte) gives its width. The boot sector's fields are in
// device/boot_sector_layout.h (namespaces fat_bpb, fat16_ebpb and fat32_ebpb).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/boot_sector_layout.h"

namespace salvor {

// A short (8.3) directory entry.
namespace fat_entry {
inline constexpr size_t kName = 0x00;  // 8 bytes of base name, then 3 of extension
inline constexpr size_t kExtension = 0x08;
inline constexpr size_t kAttributes = 0x0B;
inline constexpr size_t kCaseFlags = 0x0C;
inline constexpr size_t kCreateTimeTenths = 0x0D;
inline constexpr size_t kCreateTime = 0x0E;
inline constexpr size_t kCreateDate = 0x10;
inline constexpr size_t kLastAccessDate = 0x12;
inline constexpr size_t kFirstClusterHigh = 0x14;
inline constexpr size_t kWriteTime = 0x16;
inline constexpr size_t kWriteDate = 0x18;
inline constexpr size_t kFirstClusterLow = 0x1A;
inline constexpr size_t kFileSize = 0x1C;

inline constexpr size_t kSize = 32;
inline constexpr size_t kNameBytes = 11;
// Case flags: the base name or the extension is stored upper case but meant lower case.
inline constexpr uint8_t kLowerCaseBase = 0x08;
inline constexpr uint8_t kLowerCaseExtension = 0x10;
// A first name byte of 0x05 stands for 0xE5, which marks a deleted entry.
inline constexpr uint8_t kEscapedE5 = 0x05;
}  // namespace fat_entry

// A long-name entry; its attributes byte sits where a short entry's does.
namespace fat_long_entry {
inline constexpr size_t kOrder = 0x00;
inline constexpr size_t kName1 = 0x01;  // 5 UTF-16 units
inline constexpr size_t kAttributes = 0x0B;
inline constexpr size_t kType = 0x0C;
inline constexpr size_t kChecksum = 0x0D;
inline constexpr size_t kName2 = 0x0E;  // 6 UTF-16 units
inline constexpr size_t kFirstClusterLow = 0x1A;
inline constexpr size_t kName3 = 0x1C;  // 2 UTF-16 units

inline constexpr uint8_t kLastEntry = 0x40;  // in the order byte of the last stored entry
inline constexpr uint8_t kOrderMask = 0x3F;
}  // namespace fat_long_entry

}  // namespace salvor

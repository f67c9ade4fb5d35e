// Byte offsets of the fields of partition tables: the MBR, whose form the EBR links of an
// extended partition share, and the GPT entry array. The reader used with a field
// (Le16/Le32/Le64 or a byte) gives its width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace salvor {

// A master or extended boot record: the four-entry table and the closing signature.
namespace mbr {
inline constexpr size_t kEntryTable = 0x1BE;
inline constexpr size_t kEntryCount = 4;
inline constexpr size_t kEntrySize = 16;
inline constexpr size_t kSignature = 0x1FE;  // 0x55 0xAA
}  // namespace mbr

// One 16-byte entry of an MBR or EBR table.
namespace mbr_entry {
inline constexpr size_t kBootIndicator = 0x00;
inline constexpr size_t kType = 0x04;
inline constexpr size_t kStartLba = 0x08;
inline constexpr size_t kSectorCount = 0x0C;

inline constexpr uint8_t kActive = 0x80;
}  // namespace mbr_entry

// The GPT entry array, read where the format puts it by default.
namespace gpt {
inline constexpr uint64_t kEntryArrayLba = 2;
inline constexpr size_t kEntrySize = 128;
}  // namespace gpt

// One entry of the GPT entry array.
namespace gpt_entry {
inline constexpr size_t kTypeGuid = 0x00;
inline constexpr size_t kGuidSize = 16;
inline constexpr size_t kUniqueGuid = 0x10;
inline constexpr size_t kFirstLba = 0x20;
inline constexpr size_t kLastLba = 0x28;
inline constexpr size_t kAttributes = 0x30;
inline constexpr size_t kName = 0x38;
inline constexpr size_t kNameUnits = 36;  // UTF-16 code units
}  // namespace gpt_entry

}  // namespace salvor

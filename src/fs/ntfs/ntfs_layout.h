// Byte offsets of the fields of the NTFS structures the parser reads: FILE records and
// their attributes, index records and entries, attribute lists, $LogFile pages and records
// and change-journal records. Offsets count from the start of the structure named by the
// namespace; the reader used with a field (Le16/Le32/Le64 or a byte) gives its width. The
// boot sector's fields are in device/boot_sector_layout.h (namespace ntfs_boot).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/boot_sector_layout.h"

namespace salvor {

// A FILE record header.
namespace ntfs_record {
inline constexpr size_t kMagic = 0x00;
inline constexpr size_t kUsaOffset = 0x04;
inline constexpr size_t kUsaCount = 0x06;
inline constexpr size_t kLsn = 0x08;
inline constexpr size_t kSequenceNumber = 0x10;
inline constexpr size_t kLinkCount = 0x12;
inline constexpr size_t kFirstAttribute = 0x14;
inline constexpr size_t kFlags = 0x16;
inline constexpr size_t kBytesInUse = 0x18;
inline constexpr size_t kBytesAllocated = 0x1C;
inline constexpr size_t kBaseRecord = 0x20;
inline constexpr size_t kNextAttributeId = 0x28;
// Present from NTFS 3.1 on, whose update sequence array moved behind it to 0x30.
inline constexpr size_t kRecordNumber = 0x2C;
inline constexpr size_t kUsaOffsetWithNumber = 0x30;

inline constexpr uint16_t kInUse = 0x0001;
inline constexpr uint16_t kDirectory = 0x0002;
// The 48-bit record number of a file reference; the top 16 bits are its sequence number.
inline constexpr uint64_t kReferenceNumberMask = 0xFFFFFFFFFFFFull;
}  // namespace ntfs_record

// The header every attribute starts with.
namespace ntfs_attr {
inline constexpr size_t kType = 0x00;
inline constexpr size_t kLength = 0x04;
inline constexpr size_t kNonResident = 0x08;
inline constexpr size_t kNameLength = 0x09;
inline constexpr size_t kNameOffset = 0x0A;
inline constexpr size_t kFlags = 0x0C;
inline constexpr size_t kAttributeId = 0x0E;

// The low byte of the flags holds the compression method.
inline constexpr uint16_t kCompressionMask = 0x00FF;
}  // namespace ntfs_attr

// The rest of the header of a resident attribute.
namespace ntfs_resident {
inline constexpr size_t kValueLength = 0x10;
inline constexpr size_t kValueOffset = 0x14;
}  // namespace ntfs_resident

// The rest of the header of a non-resident attribute.
namespace ntfs_nonresident {
inline constexpr size_t kLowestVcn = 0x10;
inline constexpr size_t kHighestVcn = 0x18;
inline constexpr size_t kMappingPairsOffset = 0x20;
inline constexpr size_t kCompressionUnit = 0x22;
inline constexpr size_t kAllocatedSize = 0x28;
inline constexpr size_t kDataSize = 0x30;
inline constexpr size_t kInitializedSize = 0x38;
}  // namespace ntfs_nonresident

// The value of $STANDARD_INFORMATION.
namespace ntfs_std_info {
inline constexpr size_t kCreationTime = 0x00;
inline constexpr size_t kModificationTime = 0x08;
inline constexpr size_t kMftChangeTime = 0x10;
inline constexpr size_t kAccessTime = 0x18;
inline constexpr size_t kFileAttributes = 0x20;
}  // namespace ntfs_std_info

// The value of $FILE_NAME, also the key of a directory index entry.
namespace ntfs_file_name {
inline constexpr size_t kParentReference = 0x00;
inline constexpr size_t kCreationTime = 0x08;
inline constexpr size_t kModificationTime = 0x10;
inline constexpr size_t kMftChangeTime = 0x18;
inline constexpr size_t kAccessTime = 0x20;
inline constexpr size_t kAllocatedSize = 0x28;
inline constexpr size_t kDataSize = 0x30;
inline constexpr size_t kFileAttributes = 0x38;
inline constexpr size_t kReparseValue = 0x3C;
inline constexpr size_t kNameLength = 0x40;  // in UTF-16 code units
inline constexpr size_t kNamespace = 0x41;
inline constexpr size_t kName = 0x42;

// The file-attribute bit of a $FILE_NAME that marks a directory.
inline constexpr uint32_t kDirectoryAttribute = 0x10000000;
}  // namespace ntfs_file_name

// An index record (INDX) of $INDEX_ALLOCATION.
namespace ntfs_index_record {
inline constexpr size_t kMagic = 0x00;
inline constexpr size_t kUsaOffset = 0x04;
inline constexpr size_t kUsaCount = 0x06;
inline constexpr size_t kLsn = 0x08;
inline constexpr size_t kVcn = 0x10;
inline constexpr size_t kIndexHeader = 0x18;
inline constexpr size_t kUpdateSequenceArray = 0x28;
}  // namespace ntfs_index_record

// The index header inside an index record or $INDEX_ROOT; offsets count from the header.
namespace ntfs_index_header {
inline constexpr size_t kEntriesOffset = 0x00;
inline constexpr size_t kIndexLength = 0x04;
inline constexpr size_t kAllocatedSize = 0x08;
inline constexpr size_t kFlags = 0x0C;
}  // namespace ntfs_index_header

// One index entry; the key of a directory index is a $FILE_NAME value.
namespace ntfs_index_entry {
inline constexpr size_t kFileReference = 0x00;
inline constexpr size_t kLength = 0x08;
inline constexpr size_t kKeyLength = 0x0A;
inline constexpr size_t kFlags = 0x0C;
inline constexpr size_t kKey = 0x10;
}  // namespace ntfs_index_entry

// One entry of an $ATTRIBUTE_LIST value.
namespace ntfs_attr_list_entry {
inline constexpr size_t kType = 0x00;
inline constexpr size_t kLength = 0x04;
inline constexpr size_t kNameLength = 0x06;
inline constexpr size_t kNameOffset = 0x07;
inline constexpr size_t kLowestVcn = 0x08;
inline constexpr size_t kBaseReference = 0x10;
inline constexpr size_t kAttributeId = 0x18;
}  // namespace ntfs_attr_list_entry

// The header of a $LogFile record page (RCRD).
namespace ntfs_log_page {
inline constexpr size_t kMagic = 0x00;
inline constexpr size_t kUsaOffset = 0x04;
inline constexpr size_t kUsaCount = 0x06;
inline constexpr size_t kLastLsn = 0x08;
inline constexpr size_t kFlags = 0x10;
inline constexpr size_t kPageCount = 0x14;
inline constexpr size_t kPagePosition = 0x16;
inline constexpr size_t kNextRecordOffset = 0x18;
inline constexpr size_t kLastEndLsn = 0x20;
}  // namespace ntfs_log_page

// A $LogFile record: the log header, then from 0x30 on the NTFS client's header.
namespace ntfs_log_record {
inline constexpr size_t kThisLsn = 0x00;
inline constexpr size_t kClientPreviousLsn = 0x08;
inline constexpr size_t kClientUndoNextLsn = 0x10;
inline constexpr size_t kClientDataLength = 0x18;
inline constexpr size_t kClientId = 0x1C;
inline constexpr size_t kRecordType = 0x20;
inline constexpr size_t kTransactionId = 0x24;
inline constexpr size_t kFlags = 0x28;
inline constexpr size_t kRedoOperation = 0x30;
inline constexpr size_t kUndoOperation = 0x32;
inline constexpr size_t kRedoOffset = 0x34;
inline constexpr size_t kRedoLength = 0x36;
inline constexpr size_t kUndoOffset = 0x38;
inline constexpr size_t kUndoLength = 0x3A;
inline constexpr size_t kTargetAttribute = 0x3C;
inline constexpr size_t kLcnsToFollow = 0x3E;
inline constexpr size_t kRecordOffset = 0x40;
inline constexpr size_t kAttributeOffset = 0x42;
inline constexpr size_t kClusterBlockOffset = 0x44;
inline constexpr size_t kTargetVcn = 0x48;
inline constexpr size_t kTargetLcn = 0x50;
}  // namespace ntfs_log_record

// A change-journal ($UsnJrnl:$J) record of version 2.
namespace ntfs_usn_record {
inline constexpr size_t kRecordLength = 0x00;
inline constexpr size_t kMajorVersion = 0x04;
inline constexpr size_t kMinorVersion = 0x06;
inline constexpr size_t kFileReference = 0x08;
inline constexpr size_t kParentReference = 0x10;
inline constexpr size_t kUsn = 0x18;
inline constexpr size_t kTimestamp = 0x20;
inline constexpr size_t kReason = 0x28;
inline constexpr size_t kSourceInfo = 0x2C;
inline constexpr size_t kSecurityId = 0x30;
inline constexpr size_t kFileAttributes = 0x34;
inline constexpr size_t kFileNameLength = 0x38;  // in bytes
inline constexpr size_t kFileNameOffset = 0x3A;
inline constexpr size_t kFileName = 0x3C;
}  // namespace ntfs_usn_record

}  // namespace salvor

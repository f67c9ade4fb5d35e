// A found file opened for reading: byte ranges of its data through its extents, from the
// device its slot was scanned on. The preview, the thumbnails, the media player, `cat` and
// whole-file reads of the recovery writer go through this, never through a copy written
// elsewhere and never through a path of the file itself. Holes of sparse files read as zeros; every
// read goes through the sector reader, so its bounded waits and its one-transfer-at-a-time lock
// apply.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "device/sector_reader.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/result_set.h"

namespace salvor {

// Bytes of the first sector in front of the file's first byte. A rebuilt camcorder clip
// keeps there where its first packet starts (64 or 128 bytes into the sector); the file
// begins with that packet, not with what lies in front of it.
uint64_t LeadingBytes(const PartInfo& part, const FileNode& node);

// Reads `length` bytes from byte `offset` of the data the extents hold, through a 4 MiB
// staging buffer; holes read as zeros. A failed read marks the handle cancelled and
// returns what was read.
uint64_t ReadRange(DiskHandle& handle, const RunList& extents, uint64_t offset, uint8_t* buffer,
                   uint64_t length);

// The slot that holds the node a reference resolves to; a view reference points into a
// slot's table, which is found by the node itself.
std::optional<uint32_t> SlotOfNode(const ResultSet& results, NodeRef ref,
                                   const std::shared_ptr<FileNode>& node);

class FoundFile {
 public:
  // Compressed and resident data are decoded whole when opened, up to this size.
  static constexpr uint64_t kWholeDataLimit = 0x10000000;

  // Opens the file `ref` names on `device` (the record the scan read); null for a
  // directory, a node without data, or a device that cannot be opened.
  static std::unique_ptr<FoundFile> Open(const ResultSet& results, NodeRef ref,
                                         const PartInfo& device);
  ~FoundFile();
  FoundFile(const FoundFile&) = delete;
  FoundFile& operator=(const FoundFile&) = delete;

  uint64_t Size() const { return size_; }
  // Where the data lies on the device (absolute sectors; holes at kSparseLba and above).
  // Empty for compressed and resident data.
  const RunList& Extents() const { return runs_; }
  // Up to `length` bytes from `offset` (never past Size()); fewer when the extents end
  // early or a read fails. Safe to call from several threads: reads take turns.
  uint64_t Read(uint64_t offset, uint8_t* buffer, uint64_t length);

 private:
  FoundFile() = default;

  std::mutex lock_;
  DiskHandle handle_;
  RunList runs_;
  std::optional<std::vector<uint8_t>> whole_;  // compressed or resident data
  uint64_t size_ = 0;
  uint64_t lead_ = 0;  // bytes of the first sector in front of the file's first byte
};

}  // namespace salvor

/*
 * Opens a found file and serves byte ranges of its data. Open resolves the node and the slot
 * record that holds it, then opens the scanned device. Compressed NTFS data and resident data are
 * decoded whole into memory at that point; any other file keeps its extents. Read copies from the
 * whole copy, or walks the extents through ReadRange, shifted by the leading bytes of a carved
 * clip. The handle stays open for the object's life and the destructor closes it; a mutex makes
 * concurrent Read calls take turns on it.
 */
#include "fs/found_file.h"

#include <algorithm>
#include <cstring>

#include "base/tracked_memory.h"
#include "fs/ntfs/node_data.h"
#include "fs/parse_fs.h"

namespace salvor {

namespace {

// 8192 sectors of 512 bytes make the 4 MiB staging buffer, the most read by one call of
// ReadSectorsOrZero.
constexpr uint32_t kReadChunkSectors = 8192;
constexpr uint64_t kReadChunkBytes = uint64_t{kReadChunkSectors} * 512;
constexpr uint16_t kSiteReadRange = 802;

}  // namespace

// Applies only to carved nodes kept as extents. A value of 512 or more would lie outside the first
// sector, so it counts as 0. Example: with lead 64, file byte 0 is byte 64 of the first extent.
uint64_t LeadingBytes(const PartInfo& part, const FileNode& node) {
  if (part.fs_type != FsType::Carved || node.IsDir() || node.runs_format != RunsFormat::Extents)
    return 0;
  return node.lead_bytes < 512 ? node.lead_bytes : 0;
}

uint64_t ReadRange(DiskHandle& handle, const RunList& extents, uint64_t offset, uint8_t* buffer,
                   uint64_t length) {
  if (length == 0 || !buffer) return 0;
  TrackedBuffer staging(kReadChunkBytes, kSiteReadRange);
  uint64_t copied = 0;
  uint64_t extent_start = 0;  // file offset of the extent's first byte
  for (const Run& extent : extents) {
    if (copied == length) break;
    // These checks stop the walk rather than let a sector count or an extent end overflow 64 bits.
    if (extent.sectors > (UINT64_MAX / 512)) break;
    const uint64_t extent_bytes = extent.sectors * 512;
    const uint64_t extent_end = extent_start + extent_bytes;
    if (extent_end < extent_start) break;
    // extent_start tracks the file offset, so extents ending before `offset` are passed over
    // without reading. Example: offset 1300 inside an extent starting at file byte 0 gives
    // first_sector 2 and skip 276.
    while (copied < length && offset + copied < extent_end) {
      const uint64_t position = offset + copied;
      if (position < extent_start) return copied;  // a gap before this extent
      const uint64_t within = position - extent_start;
      const uint64_t first_sector = within / 512;
      const uint64_t skip = within % 512;
      const uint64_t sectors_left = extent.sectors - first_sector;
      const uint32_t sectors =
          static_cast<uint32_t>(std::min<uint64_t>(sectors_left, kReadChunkSectors));
      // Every sector of a hole maps to kSparseLba itself, not to an offset from it.
      const uint64_t lba =
          IsSparseLba(extent.start_lba) ? kSparseLba : extent.start_lba + first_sector;
      // A failed read sets the handle's cancelled flag and returns only the bytes copied before
      // it.
      if (!ReadSectorsOrZero(handle, lba, sectors, staging.data())) {
        handle.cancelled = true;
        return copied;
      }
      // The copy stops at the chunk's end or at `length`, whichever comes first; the loop then
      // continues within the same extent.
      const uint64_t available = uint64_t{sectors} * 512 - skip;
      const uint64_t n = std::min(available, length - copied);
      std::memcpy(buffer + copied, staging.data() + skip, static_cast<size_t>(n));
      copied += n;
    }
    extent_start = extent_end;
  }
  return copied;
}

// A slot reference carries its slot directly. For a view reference, each slot from kCarvedSlot on
// is searched for the node's number, and only the same object counts, since one number can appear
// in several slots.
std::optional<uint32_t> SlotOfNode(const ResultSet& results, NodeRef ref,
                                   const std::shared_ptr<FileNode>& node) {
  if (!ref.IsView()) return ref.slot_ref;
  const uint32_t count = results.SlotCount();
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < count; ++slot) {
    auto candidate = results.GetNode(NodeRef::Slot(slot, node->number));
    if (candidate && candidate.get() == node.get()) return slot;
  }
  return std::nullopt;
}

FoundFile::~FoundFile() {
  Close(handle_);
}

// The device handle is opened on `device`, the scanned record, not on the slot's partition record.
// A file of size 0 comes back without runs, and every Read on it returns 0.
std::unique_ptr<FoundFile> FoundFile::Open(const ResultSet& results, NodeRef ref,
                                           const PartInfo& device) {
  auto node = results.GetNode(ref);
  if (!node || node->IsDir()) return nullptr;
  const auto slot = SlotOfNode(results, ref, node);
  auto record = slot ? results.Slot(*slot) : nullptr;
  if (!record) return nullptr;
  PartInfo part = *record;  // shares the slot's table
  std::unique_ptr<FoundFile> file(new FoundFile);
  file->size_ = node->size;
  file->lead_ = LeadingBytes(part, *node);
  if (!OpenFromPartInfo(file->handle_, device)) return nullptr;
  if (node->size == 0) return file;

  if (part.fs_type == FsType::Ntfs && IsCompressedNode(*node)) {
    // Compressed data above kWholeDataLimit (256 MiB) is refused. If decoding stops short, whole_
    // is shorter than Size() and Read returns fewer bytes.
    if (node->size > kWholeDataLimit) return nullptr;
    std::vector<uint8_t> data(static_cast<size_t>(node->size));
    uint64_t copied = 0;
    ReadNodeData(file->handle_, *node, part, {}, node->size, data.data(), &copied);
    data.resize(static_cast<size_t>(copied));
    file->whole_ = std::move(data);
    return file;
  }
  bool have_runs = false;
  {
    // The runs are fetched under the result set's read lock.
    auto lock = results.ReadLock();
    have_runs = GetNodeRuns(part, node->number, file->runs_);
  }
  if (!have_runs || file->runs_.empty()) return nullptr;
  // Resident data is read whole from where the first run points, then the runs are cleared so that
  // Extents() is empty.
  if (node->flags.Has(NodeFlag::Resident)) {
    // The value must be exactly the file's size; anything else is not this file's data.
    if (node->size > kMftRecordSize) return nullptr;
    std::vector<uint8_t> value(static_cast<size_t>(node->size));
    const uint32_t n = ReadResidentData(file->handle_, file->runs_[0].start_lba, 0,
                                        static_cast<uint32_t>(node->size), value.data(), false);
    value.resize(n);
    file->whole_ = std::move(value);
    file->runs_.clear();
  }
  return file;
}

// Length is clamped before the lock is taken. Example: size 1000, offset 900, length 500 gives 100
// bytes. Extent reads add lead_ to the offset.
uint64_t FoundFile::Read(uint64_t offset, uint8_t* buffer, uint64_t length) {
  if (!buffer || offset >= size_) return 0;
  length = std::min(length, size_ - offset);
  std::lock_guard<std::mutex> guard(lock_);
  if (whole_) {
    if (offset >= whole_->size()) return 0;
    const uint64_t n = std::min<uint64_t>(length, whole_->size() - offset);
    std::memcpy(buffer, whole_->data() + offset, static_cast<size_t>(n));
    return n;
  }
  return ReadRange(handle_, runs_, lead_ + offset, buffer, length);
}

}  // namespace salvor

// A found NTFS file's bytes and extents.
#include "fs/ntfs/node_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/tracked_memory.h"
#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"

namespace salvor {

namespace {

// 8192 sectors is 4 MiB, the size of one device read and of ReadPlain's work buffer.
constexpr uint32_t kChunkSectors = 8192;
constexpr uint16_t kTrackSite = 312;
constexpr uint64_t kUnitClusters = 16;  // compression unit of every compressed NTFS file

// An unset request counts as no stop.
bool Stopped(const StopRequest& stop) {
  return stop && stop();
}

// Reads `sectors` at `lba` (zeros for a hole or beyond 2^48) into `out`.
bool ReadPiece(DiskHandle& handle, uint64_t lba, uint64_t sectors, uint8_t* out) {
  // Every chunk is attempted even after one fails, so the bytes that can be read are filled; the
  // failure is reported only through the result.
  bool ok = true;
  for (uint64_t s = 0; s < sectors; s += kChunkSectors) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - s));
    // Checking the base LBA as well keeps a whole sparse piece zero even when adding the offset
    // would carry the address below the sparse range.
    if (IsSparseLba(lba) || IsSparseLba(lba + s)) {
      std::memset(out + s * 512, 0, size_t{n} * 512);
      continue;
    }
    if (!ReadSectorsOrZero(handle, lba + s, n, out + s * 512)) ok = false;
  }
  return ok;
}

// Runs are read in order until `want` bytes are copied. A stop or a failed read returns early with
// `done` short. The result is always true, so callers judge completeness by `done`.
bool ReadPlain(DiskHandle& handle, const RunList& runs, const StopRequest& stop, uint64_t want,
               uint8_t* buffer, uint64_t& done) {
  TrackedBuffer work(uint64_t{kChunkSectors} * 512, kTrackSite);
  for (const Run& run : runs) {
    for (uint64_t s = 0; s < run.sectors && done < want; s += kChunkSectors) {
      if (Stopped(stop)) return true;
      const uint64_t left_sectors = (want - done + 511) / 512;
      const uint64_t n = std::min<uint64_t>({kChunkSectors, run.sectors - s, left_sectors});
      // A sparse run keeps its sparse address for every chunk, so ReadPiece zeros it instead of
      // reading an offset address.
      const uint64_t lba = IsSparseLba(run.start_lba) ? kSparseLba : run.start_lba + s;
      const bool ok = ReadPiece(handle, lba, n, work.data());
      const uint64_t bytes = std::min<uint64_t>(n * 512, want - done);
      std::memcpy(buffer + done, work.data(), bytes);
      done += bytes;
      if (!ok) return true;  // a failed read ends the copy early
    }
    if (done >= want) break;
  }
  return true;
}

// Compressed data, one unit of 16 clusters at a time: all clusters present is a plain
// unit, none is zeros, anything between is LZNT1.
bool ReadCompressed(DiskHandle& handle, const RunList& runs, uint64_t spc, const StopRequest& stop,
                    uint64_t want, uint8_t* buffer, uint64_t& done) {
  const uint64_t cluster_bytes = spc * 512;
  const uint64_t unit_bytes = kUnitClusters * cluster_bytes;
  // With 8-sector clusters a unit is 16 × 4096 = 65536 bytes. The 64 MiB cap bounds the two
  // buffers.
  if (spc == 0 || unit_bytes > (uint64_t{1} << 26)) return false;
  TrackedBuffer packed(unit_bytes, kTrackSite);
  TrackedBuffer plain(unit_bytes, kTrackSite);
  size_t run_index = 0;
  uint64_t run_used = 0;  // clusters of runs[run_index] already consumed
  while (done < want) {
    if (Stopped(stop)) return true;
    uint64_t present = 0, holes = 0;
    bool ok = true;
    // One unit can span several runs. Present clusters are packed together at the front of
    // `packed`, and holes take no space there.
    while (present + holes < kUnitClusters && run_index < runs.size()) {
      const Run& run = runs[run_index];
      // A 20-cluster run gives 16 clusters to the first unit. The next unit takes its last 4 and
      // then moves on to the following run.
      const uint64_t take = std::min(kUnitClusters - present - holes, run.clusters - run_used);
      if (IsSparseRun(run)) {
        holes += take;
      } else {
        // The read comes before `&& ok` so that an earlier failure does not skip this read.
        ok = ReadPiece(handle, run.start_lba + run_used * spc, take * spc,
                       packed.data() + present * cluster_bytes) &&
             ok;
        present += take;
      }
      run_used += take;
      if (run_used >= run.clusters) {
        ++run_index;
        run_used = 0;
      }
    }
    if (present + holes == 0) break;  // the runs end before the size
    const uint8_t* source = packed.data();
    // A unit made only of holes reads as zeros.
    if (present == 0) {
      std::memset(plain.data(), 0, unit_bytes);
      source = plain.data();
    } else if (present < kUnitClusters) {
      std::memset(plain.data(), 0, unit_bytes);
      auto n = Lznt1Decompress({packed.data(), present * cluster_bytes}, plain.span());
      if (!n) return true;  // undecodable: stop rather than write wrong bytes
      source = plain.data();
    }
    // The last unit is cut to the bytes still wanted.
    const uint64_t bytes = std::min(unit_bytes, want - done);
    std::memcpy(buffer + done, source, bytes);
    done += bytes;
    if (!ok) return true;
  }
  return true;
}

// Returns the first unnamed $DATA, skipping named streams. Each further search starts just past
// the current attribute, using its length field.
std::optional<std::span<const uint8_t>> FirstDataValue(std::span<const uint8_t> r) {
  for (auto off = FindAttr(r, kAttrData); off;) {
    if (r[*off + ntfs_attr::kNameLength] == 0) return ResidentValue(r, *off);
    off = FindAttr(r, kAttrData, *off + Le32(r, *off + ntfs_attr::kLength));
  }
  return std::nullopt;
}

}  // namespace

bool NodeDataRuns(const FileNode& node, const PartInfo& part, RunList& runs) {
  runs.clear();
  if (node.runs_format == RunsFormat::Extents) {
    // Joined extents are stored as 16-byte entries in `node.runs`, so an empty or ragged buffer is
    // rejected.
    if (node.runs.empty() || node.runs.size() % 16 != 0) return false;
    runs = ExtentsToRuns(node, part);
    return !runs.empty();
  }
  // Attribute-list nodes must be resolved before their pairs mean anything.
  if (node.flags.Has(NodeFlag::Resident) || node.HoldsAttrList()) return false;
  return DecodeRunsToLba(node.runs, part, runs);
}

bool ReadNodeData(DiskHandle& handle, const FileNode& node, const PartInfo& part,
                  const StopRequest& stop, uint64_t length, uint8_t* buffer, uint64_t* copied) {
  uint64_t done = 0;
  if (copied) *copied = 0;
  const uint64_t want = std::min(length, node.size);
  if (node.flags.Has(NodeFlag::Resident)) {
    // Resident data lies inside one 1024-byte record, so a larger size cannot be resident.
    if (node.size >= (uint64_t{1} << 32) || node.size > kMftRecordSize) return false;
    std::vector<uint8_t> r(kMftRecordSize);
    // The value is taken from the record as it is read back now, not from anything stored in the
    // node.
    ReadMftRecord(handle, node.start_lba, r.data());
    auto value = FirstDataValue(r);
    if (!value || value->empty()) return false;
    // Never more than the caller asked for, whatever the record claims.
    done = std::min<uint64_t>(value->size(), want);
    std::memcpy(buffer, value->data(), done);
    if (copied) *copied = done;
    return true;
  }
  if (node.runs_format == RunsFormat::AttrListPairs) {
    // The list is resolved on a copy, so the caller's node keeps its unresolved form.
    FileNode resolved = node;
    if (!ResolveNonResidentAttrList(handle, part, resolved)) return false;
    return ReadNodeData(handle, resolved, part, stop, length, buffer, copied);
  }
  RunList runs;
  if (!NodeDataRuns(node, part, runs)) return false;
  const bool ok = IsCompressedNode(node) ? ReadCompressed(handle, runs, NtfsSectorsPerCluster(part),
                                                          stop, want, buffer, done)
                                         : ReadPlain(handle, runs, stop, want, buffer, done);
  if (copied) *copied = done;
  return ok;
}

// Opens a handle and closes it again on each call.
bool ReadNodeData(const FileNode& node, const PartInfo& part, const StopRequest& stop,
                  uint64_t length, uint8_t* buffer, uint64_t* copied) {
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ReadNodeData(handle, node, part, stop, length, buffer, copied);
  Close(handle);
  return ok;
}

// With `suppress` set, nothing is read from the device.
uint32_t ReadResidentData(DiskHandle& handle, uint64_t recordLba, uint32_t offset, uint32_t count,
                          uint8_t* buffer, bool suppress) {
  if (suppress) return 0;
  std::vector<uint8_t> r(kMftRecordSize);
  ReadMftRecord(handle, recordLba, r.data());
  auto value = FirstDataValue(r);
  if (!value || value->empty() || offset >= value->size()) return 0;
  // With offset 100, a 300-byte value and count 500, 200 bytes are copied.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, value->size() - offset));
  std::memcpy(buffer, value->data() + offset, n);
  return n;
}

// Unlike ReadNodeData, this function resolves an attribute list in the caller's own node.
bool GetNtfsNodeRuns(PartInfo& part, FileNode& node, RunList& runs) {
  runs.clear();
  if (IsCompressedNode(node)) return false;
  if (node.runs_format == RunsFormat::AttrListPairs) {
    // An attribute list cannot be resolved without the $MFT extents.
    if (part.mft_extents.empty()) return false;
    DiskHandle handle;
    if (!OpenFromPartInfo(handle, part)) return false;
    const bool ok = ResolveNonResidentAttrList(handle, part, node);
    Close(handle);
    if (!ok) return false;
  }
  // A resident node's data lives in its FILE record, so the record's sectors stand in as its
  // single run.
  if (node.flags.Has(NodeFlag::Resident)) {
    Run run;
    run.start_lba = node.start_lba;
    run.sectors = kMftRecordSectors;
    runs.push_back(run);
    return true;
  }
  return NodeDataRuns(node, part, runs);
}

}  // namespace salvor

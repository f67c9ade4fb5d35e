/*
 * Repairs the recycle folders of a parsed partition's table by giving FixRecycleBin a reader for a
 * node's leading bytes. The device is opened only when the root has a recycle-named child
 * directory; if opening fails, FixRecycleBin still runs with an empty reader. NTFS nodes are read
 * through ReadNodeData, and other file systems sector by sector along GetNodeRuns.
 */
#include "fs/recycle_repair.h"

#include <vector>

#include "base/units.h"
#include "device/sector_reader.h"
#include "fs/ntfs/node_data.h"
#include "fs/parse_fs.h"
#include "results/recycle_bin.h"

namespace salvor {

void RepairRecycleBin(PartInfo& part) {
  if (!part.nodes) return;
  // Most tables have no recycle folder: the device is opened only for one that has.
  const FileNode* root = part.nodes->LookupNode(NodeTable::kRoot);
  if (!root) return;
  bool any = false;
  for (uint32_t c : root->children) {
    const FileNode* child = part.nodes->LookupNode(c);
    // The root may list itself among its children; that entry is skipped.
    any |= c != NodeTable::kRoot && child && child->IsDir() && IsRecycleBinName(*child);
  }
  if (!any) return;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) {
    FixRecycleBin(*part.nodes, part.fs_type, {});
    return;
  }
  // Reads min(limit, size) bytes. Any failed sector read, refused extents, or a shortfall against
  // that count gives nullopt instead of partial data.
  NodeBytesReader read = [&](const FileNode& node,
                             uint64_t limit) -> std::optional<std::vector<uint8_t>> {
    const uint64_t wanted = std::min(limit, node.size);
    std::vector<uint8_t> bytes(wanted);
    if (part.fs_type == FsType::Ntfs) {
      uint64_t copied = 0;
      if (!ReadNodeData(handle, node, part, {}, wanted, bytes.data(), &copied) || copied < wanted)
        return std::nullopt;
      return bytes;
    }
    RunList runs;
    if (!GetNodeRuns(part, node.number, runs)) return std::nullopt;
    uint64_t done = 0;
    std::vector<uint8_t> sector(kSectorSize);
    for (const Run& run : runs) {
      for (uint64_t s = 0; s < run.sectors && done < wanted; ++s) {
        // A hole contributes zeros without touching the device.
        if (run.IsHole()) {
          std::fill(sector.begin(), sector.end(), 0);
        } else if (!ReadSectors(handle, run.start_lba + s, 1, sector.data())) {
          return std::nullopt;
        }
        const uint64_t take = std::min<uint64_t>(kSectorSize, wanted - done);
        std::copy_n(sector.begin(), take, bytes.begin() + static_cast<ptrdiff_t>(done));
        done += take;
      }
    }
    if (done < wanted) return std::nullopt;
    return bytes;
  };
  // The reader captures the handle by reference, so it is used only within this call, before the
  // handle is closed.
  FixRecycleBin(*part.nodes, part.fs_type, read);
  Close(handle);
}

}  // namespace salvor

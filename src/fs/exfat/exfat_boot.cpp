// Boot-sector geometry, labels and the records built from exFAT boot sectors.
#include "fs/exfat/exfat_boot.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/texts.h"
#include "device/boot_sector.h"
#include "device/partition_table.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_layout.h"
#include "fs/exfat/exfat_types.h"

namespace salvor {

using namespace exfat;

// Reads the fields little-endian from fixed boot-sector offsets; only the cluster shift is
// range-checked here, so callers still test root_cluster with IsValidCluster before using it.
std::optional<ExfatGeometry> ExfatGeometryOf(std::span<const uint8_t> boot) {
  if (boot.size() < 512) return std::nullopt;
  ExfatGeometry g;
  g.volume_length = Le64(boot, exfat_boot::kVolumeLength);
  g.fat_offset = Le32(boot, exfat_boot::kFatOffset);
  g.fat_length = Le32(boot, exfat_boot::kFatLength);
  g.cluster_heap_offset = Le32(boot, exfat_boot::kClusterHeapOffset);
  g.cluster_count = Le32(boot, exfat_boot::kClusterCount);
  g.root_cluster = Le32(boot, exfat_boot::kFirstClusterOfRootDirectory);
  g.spc_shift = boot[exfat_boot::kSectorsPerClusterShift];
  // A shift above 16 is refused before it is used as a shift count; shift 6, for example, gives 64
  // sectors per cluster, 32 KiB clusters.
  if (g.spc_shift > 16) return std::nullopt;
  g.spc = uint32_t{1} << g.spc_shift;
  return g;
}

bool ReadExfatLabel(DiskHandle& handle, PartInfo& part) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g || !g->IsValidCluster(g->root_cluster)) return false;
  // The whole first root cluster is read at once; only entries within it are searched, never a
  // later cluster of the root.
  std::vector<uint8_t> cluster(g->ClusterBytes());
  const uint64_t lba = ExfatClusterLba(part, *g, g->root_cluster);
  if (IsSparseLba(lba)) return false;
  ReadSectorsOrZero(handle, lba, g->spc, cluster.data());  // a failed read leaves zeros
  for (size_t off = 0; off + kEntrySize <= cluster.size(); off += kEntrySize) {
    if (cluster[off] == kEndOfDir) break;
    // Other entry types, and label entries claiming 16 or more characters, are passed over, and
    // the search goes on with the next entry.
    if (cluster[off] != kLabel || cluster[off + exfat_label_entry::kCharacterCount] >= 16) continue;
    std::u16string label;
    const size_t count = std::min<size_t>(cluster[off + exfat_label_entry::kCharacterCount], 15);
    // Characters are two-byte little-endian code units taken in order from the label field; a NUL
    // ends the label before the count.
    for (size_t i = 0; i < count; ++i) {
      const char16_t c =
          static_cast<char16_t>(Le16(cluster, off + exfat_label_entry::kVolumeLabel + 2 * i));
      if (c == 0) break;
      label.push_back(c);
    }
    // The first acceptable label entry decides: one with a count of 0 sets an empty label and
    // still returns true.
    part.label = label;
    return true;
  }
  return false;
}

void MakeFoundExfatPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                        uint64_t lba) {
  // Starts from a blank record, so nothing of an earlier volume is kept.
  part = PartInfo{};
  part.device_path = handle.device_path;
  part.start_lba = lba;
  part.sector_count = Le64(boot, exfat_boot::kVolumeLength);
  // The boot sector has to be stored before ReadExfatLabel, which takes the geometry from
  // part.boot_sector rather than from `boot`.
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  ReadExfatLabel(handle, part);
  part.fs_type = FsType::Exfat;
  part.fs_name = FsNameOf(FsType::Exfat);
}

void FillExfatPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                       uint64_t start, uint64_t tableSectors) {
  part.start_lba = start;
  const uint64_t length = Le64(boot, exfat_boot::kVolumeLength);
  // The smaller length wins unless the table gives 0: a table count of 1000000 with a volume
  // length of 1048576 gives 1000000, while a table count of 2000000 gives 1048576.
  part.sector_count = (tableSectors != 0 && tableSectors < length) ? tableSectors : length;
  part.boot_sector.fill(0);
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  part.fs_type = FsType::Exfat;
  part.fs_name = FsNameOf(FsType::Exfat);
  part.device_path = handle.device_path;
  part.kind = PartKind::TablePartition;
  part.volume_serial = Le32(boot, exfat_boot::kVolumeSerialNumber);
  // The record started as the disk's own, so its nodes, tables, bitmap, extents and label are
  // dropped, and none of them passes to the volume.
  part.nodes.reset();
  part.fat_table.clear();
  part.cluster_bitmap.clear();
  part.mft_extents.clear();
  part.label.clear();
  ReadExfatLabel(handle, part);
  // Without a label entry the description falls back to the LocalDisk text.
  part.description = part.label.empty() ? GetText(u"LocalDisk") : part.label;
  part.free_sectors = 0;  // free space is not worked out for exFAT
}

bool IsGenuineExfatBootSector(DiskHandle& handle, std::span<const uint8_t> boot, uint64_t lba) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(boot);
  if (!g || !g->IsValidCluster(g->root_cluster)) return false;
  // Full 64-bit sector numbers: a volume beyond 2 TiB is checked where it really lies.
  const uint64_t root = lba + g->ClusterOffset(g->root_cluster);
  std::array<uint8_t, 512> sector{};
  // A sector that IsSparseLba marks, or one that fails to read, rejects the candidate instead of
  // judging a zero-filled buffer.
  if (IsSparseLba(root) || !ReadSectorsOrZero(handle, root, 1, sector.data())) return false;
  if (!IsExfatRootStart(sector)) return false;
  const uint64_t fat = lba + g->fat_offset;
  if (IsSparseLba(fat) || !ReadSectorsOrZero(handle, fat, 1, sector.data())) return false;
  // The first allocation-table entry must be the media value 0xFFFFFFF8; both sectors have to
  // match for the candidate to count as genuine.
  return Le32(sector, 0) == 0xFFFFFFF8;
}

void RegisterExfatRegionBuilder() {
  RegisterRegionBuilder(FsType::Exfat,
                        [](const PartInfo& disk, DiskHandle& handle, uint64_t start, uint64_t count,
                           std::span<const uint8_t> boot) -> std::optional<PartInfo> {
                          // A sector that fails the boot-sector test, or whose cluster shift is
                          // above 16, yields no record; otherwise the disk's record is copied and
                          // filled.
                          if (!IsExfatBootSector(boot) || !ExfatGeometryOf(boot))
                            return std::nullopt;
                          PartInfo part = disk;
                          FillExfatPartInfo(handle, part, boot, start, count);
                          return part;
                        });
}

}  // namespace salvor

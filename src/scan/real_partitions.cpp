#include "scan/real_partitions.h"

#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/texts.h"
#include "base/units.h"
#include "device/boot_sector.h"
#include "device/enumeration.h"
#include "device/partition_table.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/scan_settings.h"

namespace salvor {

namespace {

constexpr uint64_t kFileStartBlock = 16384;

std::mutex& ParserLock() {
  static std::mutex lock;
  return lock;
}
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): registered once at start-up
FileSystemParser g_parsers[32] = {};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// Fills fs_type (and the name) from the record's first sector when its table entry did not.
void IdentifyFromBootSector(PartInfo& part, DiskHandle& handle) {
  if (part.fs_type == FsType::None) {
    ReadBootSector(part, handle);
    part.fs_type = FsTypeOfBootCode(BootSectorCode(part.boot_sector));
  }
  if (part.fs_name.empty()) part.fs_name = FsNameOf(part.fs_type);
  if (part.label.empty()) part.label = GetText(u"LocalDisk");
}

// The partitions of an image file: what its tables describe, or, without a table, the
// volume at the image's start when a boot sector (or a backup of one) says so.
std::vector<PartInfo> PartitionsOfImage(const PartInfo& image) {
  std::vector<PartInfo> out;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, image)) return out;
  PartInfo whole = image;
  whole.kind = PartKind::Region;
  std::vector<PartInfo> gaps{whole};
  out = PartitionTableScan(image, gaps, nullptr, image.scan_mode == kModeDeep);
  // Records that are only gaps (no table entry behind them) are not partitions.
  std::erase_if(out, [](const PartInfo& p) { return p.kind == PartKind::Region; });
  if (out.empty()) {
    // The volume takes its own length (clipped to the image), not the image's; a damaged
    // first sector is passed over for a backup copy, as for a table entry.
    PartInfo disk = image;
    disk.fs_type = FsType::None;
    auto volume = MakeRegionRecord(disk, handle, 0, image.sector_count, RegionSource::kEntry);
    if (volume && volume->fs_type != FsType::None) {
      volume->kind = PartKind::TablePartition;
      out.push_back(std::move(*volume));
    }
  }
  for (auto& part : out) {
    part.device_path = image.device_path;
    part.device_sectors = image.device_sectors;
    part.disk_number = image.disk_number;
    part.identity = image.identity;
    IdentifyFromBootSector(part, handle);
  }
  Close(handle);
  return out;
}

}  // namespace

bool KnownStarts::Add(uint64_t lba) {
  std::lock_guard<std::mutex> guard(lock_);
  return !starts_.insert(lba).second;
}

void KnownStarts::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  starts_.clear();
}

void KnownStarts::RegisterFileStarts(const PartInfo& partition) {
  if (!partition.nodes) return;
  const NodeTable& table = *partition.nodes;
  std::lock_guard<std::mutex> guard(lock_);
  for (uint32_t n = NodeTable::kRoot; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || node->IsDir() || node->start_lba == 0) continue;
    auto& list = file_starts_[node->start_lba / kFileStartBlock];
    list.push_back(node->start_lba);
  }
}

bool KnownStarts::IsFileStart(uint64_t lba) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = file_starts_.find(lba / kFileStartBlock);
  if (it == file_starts_.end()) return false;
  for (uint64_t s : it->second)
    if (s == lba) return true;
  return false;
}

void KnownStarts::ClearFileStarts() {
  std::lock_guard<std::mutex> guard(lock_);
  file_starts_.clear();
}

void SetFileSystemParser(FsType fs_type, FileSystemParser parser) {
  if (CodeOf(fs_type) >= std::size(g_parsers)) return;
  std::lock_guard<std::mutex> guard(ParserLock());
  g_parsers[CodeOf(fs_type)] = parser;
}

ParseOutcome ParsePartFileSystem(DiskHandle& device, PartInfo& partition,
                                 std::shared_ptr<FsParseContext> context) {
  if (SettingValue(u"ParseFileSys") != u"1") return ParseOutcome::kNoParser;
  FileSystemParser parser = nullptr;
  {
    std::lock_guard<std::mutex> guard(ParserLock());
    if (CodeOf(partition.fs_type) < std::size(g_parsers))
      parser = g_parsers[CodeOf(partition.fs_type)];
  }
  if (!parser) return ParseOutcome::kNoParser;
  return parser(device, partition,
                context ? std::move(context) : std::make_shared<FsParseContext>());
}

std::vector<PartInfo> KnownPartitionsOfTarget(const PartInfo& device, const DeviceLists& devices) {
  if (device.kind == PartKind::Image) return PartitionsOfImage(device);
  std::vector<PartInfo> out =
      devices.VolumesOverlapping(device.disk_number, device.start_lba, device.sector_count, device);
  if (device.kind == PartKind::Volume) return out;
  // Read each volume through its physical disk, addressed as on the disk.
  for (auto& volume : out) {
    for (const auto& disk : devices.disks) {
      if (disk.disk_number != volume.disk_number) continue;
      volume.start_lba = volume.volume_offset;
      volume.device_path = disk.device_path;
      volume.device_sectors = disk.device_sectors;
      volume.identity = disk.identity;
      break;
    }
  }
  return out;
}

void RealPartitions(const PartInfo& device, const DeviceLists& devices, std::vector<PartInfo>& list,
                    KnownStarts& starts, const std::shared_ptr<FsParseContext>& context,
                    ResultSet* live) {
  bool first_added = false;
  for (PartInfo& part : KnownPartitionsOfTarget(device, devices)) {
    if (starts.Add(part.start_lba)) continue;
    DiskHandle handle;
    if (!OpenFromPartInfo(handle, part)) continue;
    const ParseOutcome outcome = ParsePartFileSystem(handle, part, context);
    Close(handle);
    if (outcome == ParseOutcome::kRefused) continue;
    if (outcome == ParseOutcome::kNoParser) {
      // Listed with an empty tree until its file system can be read.
      part.nodes.reset();
      CreateRootAndLost(part);
    }
    part.is_volume = 1;
    starts.RegisterFileStarts(part);
    if (live && outcome == ParseOutcome::kParsed) {
      ResultSet& results = *live;
      if (results.AddPartition(part, true) && !first_added) {
        first_added = true;
        if (results.SlotCount() > 4) results.NotifyRebuilt(4);
      }
    }
    list.push_back(std::move(part));
  }
}

}  // namespace salvor

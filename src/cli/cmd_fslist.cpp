// `salvor fs-list`: a quick listing of the files and folders, live and deleted, that the
// file systems of a disk, image or volume still describe, without scanning it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/units.h"
#include "cli/commands.h"
#include "cli/target_disk.h"
#include "cli/terminal_text.h"
#include "device/boot_sector.h"
#include "device/part_info.h"
#include "device/partition_table.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_boot.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_volume.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/parse_fs.h"
#include "platform/platform.h"
#include "results/node_table.h"

namespace salvor::cli {

namespace {

// only is limited to "live" or "deleted" by CLI::IsMember; empty lists everything.
struct FsListOptions {
  std::string target;
  bool json = false;
  std::string only;  // "", "live" or "deleted"
};

// Every NTFS, FAT or exFAT volume of the target: a bare volume at sector 0, or the partitions its
// table names (small ones included, which the device list leaves out).
std::vector<PartInfo> FindVolumes(const PartInfo& disk, DiskHandle& handle) {
  std::vector<PartInfo> volumes;
  std::array<uint8_t, kSectorSize> sector{};
  // Starts already tried are skipped, an unreadable sector skips the start, and the boot sector is
  // tested as NTFS, then FAT, then exFAT, with the first match filling a copy of the disk record.
  auto add = [&](uint64_t start, uint64_t count) {
    for (const auto& v : volumes)
      if (v.start_lba == start) return;
    if (!ReadSectorsOrZero(handle, start, 1, sector.data())) return;
    PartInfo part = disk;
    if (IsReadableNtfsBootSector(sector)) {
      FillNtfsPartInfo(handle, part, sector, start, count);
    } else if (IsUsableFatBootSector(sector)) {
      FillFatPartInfo(handle, part, sector, start, count);
    } else if (IsExfatBootSector(sector)) {
      FillExfatPartInfo(handle, part, sector, start, count);
    } else {
      return;
    }
    volumes.push_back(std::move(part));
  };
  // A volume found at sector 0 (for example an image of a single FAT volume) is returned without
  // walking any partition table.
  add(0, disk.sector_count);
  if (!volumes.empty()) return volumes;
  // As in the partitions command, the whole device is passed as a single region gap for the table
  // walk.
  PartInfo whole = disk;
  whole.kind = PartKind::Region;
  std::vector<PartInfo> gaps{whole};
  std::vector<TableEntry> entries;
  PartitionTableScan(disk, gaps, &entries);
  for (const auto& e : entries)
    if (e.entry_role == TableEntry::Role::kPartition && e.sectors != 0) add(e.start, e.sectors);
  return volumes;
}

// Runs become comma-separated "start+count" pairs, with sparse runs as "hole+count"; runs (2048,
// 8) then a 4-sector hole give "2048+8,hole+4".
std::string ExtentText(const RunList& runs) {
  std::string text;
  for (const Run& r : runs) {
    if (!text.empty()) text += ",";
    if (IsSparseLba(r.start_lba)) {
      text += "hole+" + std::to_string(r.sectors);
    } else {
      text += std::to_string(r.start_lba) + "+" + std::to_string(r.sectors);
    }
  }
  return text;
}

void PrintJsonLine(const nlohmann::ordered_json& object) {
  std::printf(
      "%s\n",
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

class Lister {
 public:
  Lister(PartInfo& part, const FsListOptions& options) : part_(part), options_(options) {}

  // Pre-order, depth-first walk: each child is printed, and if it is a folder its contents follow
  // at once, before the next sibling.
  void Walk(uint32_t number, const std::string& path, int depth) {
    FileNode* node = LookupNode(part_, number);
    // Missing nodes end the branch, and recursion stops past depth 256, so cyclic or corrupt
    // folder links cannot recurse without end.
    if (!node || depth > 256) return;
    const std::vector<uint32_t> children = node->children;
    for (uint32_t child : children) {
      // A node that lists itself as its own child is skipped rather than walked again.
      if (child == number) continue;
      FileNode* c = LookupNode(part_, child);
      if (!c) continue;
      // A node without a name prints as an empty segment, so its path ends in "/" or is empty at
      // the top.
      const std::string name = Utf16ToUtf8(c->name.value_or(u""));
      const std::string child_path = path.empty() ? name : path + "/" + name;
      Print(*c, child, child_path);
      if (c->IsDir()) Walk(child, child_path, depth + 1);
    }
  }

 private:
  void Print(FileNode& node, uint32_t number, const std::string& path) {
    const bool deleted = node.IsDeleted();
    // The --only filter applies per item, so a deleted folder is hidden under --only live while
    // its live children are still walked and printed.
    if ((options_.only == "live" && deleted) || (options_.only == "deleted" && !deleted)) return;
    RunList runs;
    const bool compressed = IsCompressedNode(node);
    const bool resident = node.flags.Has(NodeFlag::Resident);
    // Runs are collected only for files; folders print with no extents.
    if (node.IsFile()) GetNodeRuns(part_, number, runs);
    const char* kind = node.IsDir() ? "dir" : "file";
    if (options_.json) {
      nlohmann::ordered_json extents = nlohmann::ordered_json::array();
      // JSON extents leave sparse runs out, while the text form shows them as "hole+count".
      for (const Run& r : runs)
        if (!IsSparseLba(r.start_lba)) extents.push_back({r.start_lba, r.sectors});
      nlohmann::ordered_json line = {
          {"slot", Utf16ToUtf8(part_.label)},
          {"path", path},
          {"name", Utf16ToUtf8(node.name.value_or(u""))},
          {"kind", kind},
          {"deleted", deleted},
          {"size", node.size},
          {"modified", Utf16ToUtf8(FormatPackedTime(node.modified))},
          {"type", node.type_code},
      };
      // The extents, resident and compressed fields appear only on file objects.
      if (node.IsFile()) {
        line["extents"] = extents;
        line["resident"] = resident;
        line["compressed"] = compressed;
      }
      PrintJsonLine(line);
      return;
    }
    // Resident data wins over compressed, and both win over the extent list, which is only printed
    // when neither applies.
    std::string where = resident ? "resident" : compressed ? "compressed" : ExtentText(runs);
    std::printf("%-4s %-7s %12llu  %s%s%s\n", kind, deleted ? "deleted" : "live",
                static_cast<unsigned long long>(node.size), ForTerminal(path).c_str(),
                node.IsFile() && !where.empty() ? "  @ " : "", node.IsFile() ? where.c_str() : "");
  }

  PartInfo& part_;
  const FsListOptions& options_;
};

int RunFsList(const FsListOptions& options) {
  // Parsers are registered before any ParsePartFileSystem call.
  RegisterFileSystemParsers();
  DiskHandle handle;
  PartInfo disk;
  if (!OpenTargetDisk(options.target, handle, disk)) return kExitFailed;
  std::vector<PartInfo> volumes = FindVolumes(disk, handle);
  // The handle is closed once the volumes are found; parsing works from each volume's record.
  Close(handle);
  if (volumes.empty()) {
    PrintError(options.target + ": no NTFS, FAT or exFAT volume found");
    return kExitFailed;
  }
  int status = kExitDone;
  for (PartInfo& part : volumes) {
    FsParseOptions parse;
    // The parse shows no status display, so nothing but the listing reaches the output.
    parse.show_status = false;
    if (!options.json) {
      std::printf("%s volume \"%s\" at sector %llu, %llu sectors (%s)\n",
                  Utf16ToUtf8(part.fs_name).c_str(), ForTerminal(Utf16ToUtf8(part.label)).c_str(),
                  static_cast<unsigned long long>(part.start_lba),
                  static_cast<unsigned long long>(part.sector_count),
                  Utf16ToUtf8(FormatSectors(part.sector_count)).c_str());
    }
    // A volume that cannot be parsed makes the exit status fail, but the remaining volumes are
    // still listed.
    if (!ParsePartFileSystem(part, parse)) {
      PrintError(options.target + ": the volume at sector " + std::to_string(part.start_lba) +
                 " could not be parsed");
      status = kExitFailed;
      continue;
    }
    // The walk starts at the root with an empty path, so top-level items print with bare names.
    Lister(part, options).Walk(NodeTable::kRoot, "", 0);
    if (!options.json) std::printf("\n");
  }
  return status;
}

}  // namespace

Command AddFsListCommand(CLI::App& cli) {
  auto options = std::make_shared<FsListOptions>();
  CLI::App* sub = cli.add_subcommand(
      "fs-list",
      "List the files and folders, live and deleted, that the file systems still "
      "describe (a quick listing without a scan)");
  sub->add_option("TARGET", options->target, "Block device, partition or image file")->required();
  sub->add_flag("--json", options->json, "Print JSON Lines: one object per file or folder");
  sub->add_option("--only", options->only, "List only live or only deleted items")
      ->check(CLI::IsMember({"live", "deleted"}));
  Command command;
  command.subcommand = sub;
  command.run = [options](Context&) { return RunFsList(*options); };
  return command;
}

}  // namespace salvor::cli

// `salvor partitions`: every entry the MBR, EBR and GPT walks meet on a disk or image,
// then the records the device list makes of them.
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
#include "device/part_info.h"
#include "device/partition_table.h"
#include "device/sector_reader.h"
#include "platform/platform.h"

namespace salvor::cli {

namespace {

struct PartitionsOptions {
  std::string target;
  bool json = false;
};

const char* TableName(TableEntry::Table table) {
  switch (table) {
    case TableEntry::Table::kMbr:
      return "mbr";
    case TableEntry::Table::kEbr:
      return "ebr";
    case TableEntry::Table::kGpt:
      return "gpt";
  }
  return "";
}

const char* RoleName(TableEntry::Role role) {
  switch (role) {
    case TableEntry::Role::kPartition:
      return "partition";
    case TableEntry::Role::kExtended:
      return "extended";
    case TableEntry::Role::kLink:
      return "link";
  }
  return "";
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case kKindRegion:
      return "region";
    case kKindTablePartition:
      return "partition";
    case kKindDisk:
      return "disk";
    case kKindImage:
      return "image";
    default:
      return "other";
  }
}

// GPT type identifiers print in their usual mixed-endian form.
std::string GuidText(const std::array<uint8_t, 16>& g) {
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return text;
}

std::string TypeText(const TableEntry& e) {
  if (e.Source == TableEntry::Table::kGpt) return GuidText(e.TypeGuid);
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", e.Type);
  return text;
}

std::string Size(uint64_t sectors) {
  return Utf16ToUtf8(FormatSectors(sectors));
}

void PrintJsonLine(const nlohmann::ordered_json& object) {
  std::printf(
      "%s\n",
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

void PrintJson(const PartInfo& disk, const std::vector<TableEntry>& entries,
               const std::vector<PartInfo>& records) {
  const std::string path = Utf16ToUtf8(disk.DevicePath);
  for (const auto& e : entries) {
    PrintJsonLine({
        {"table", TableName(e.Source)},
        {"table_lba", e.TableLba},
        {"index", e.Index},
        {"role", RoleName(e.EntryRole)},
        {"start", e.Start},
        {"sectors", e.Sectors},
        {"type", TypeText(e)},
        {"name", Utf16ToUtf8(e.Name)},
        {"boot", e.Boot},
        {"kept", e.Kept},
        {"kind", e.Kept ? e.Kind : 0},
        {"fs", e.Kept ? Utf16ToUtf8(FsNameOf(e.FsType)) : ""},
        {"label", ""},
        {"path", path},
    });
  }
  for (const auto& r : records) {
    PrintJsonLine({
        {"start", r.StartLba},
        {"sectors", r.SectorCount},
        {"kind", r.Kind},
        {"fs", Utf16ToUtf8(r.FsName.empty() ? FsNameOf(r.FsType) : r.FsName)},
        {"label", Utf16ToUtf8(r.Label)},
        {"path", Utf16ToUtf8(r.DevicePath)},
        {"kept", true},
    });
  }
}

void PrintText(const PartInfo& disk, const std::vector<TableEntry>& entries,
               const std::vector<PartInfo>& records) {
  std::printf("%s: %llu sectors (%s)\n\n", Utf16ToUtf8(disk.DevicePath).c_str(),
              static_cast<unsigned long long>(disk.SectorCount), Size(disk.SectorCount).c_str());
  std::printf("%-5s %10s %3s %-9s %12s %12s %10s %-4s %-18s %-36s %s\n", "TABLE", "AT", "#", "ROLE",
              "START", "SECTORS", "SIZE", "BOOT", "KEPT", "TYPE", "NAME");
  for (const auto& e : entries) {
    std::string kept = e.Kept ? "yes" : "no";
    if (e.EntryRole == TableEntry::Role::kPartition && !e.Kept && e.Sectors < kRegionThreshold)
      kept += " (below 50 MiB)";
    if (e.EntryRole != TableEntry::Role::kPartition) kept = "-";
    std::printf("%-5s %10llu %3u %-9s %12llu %12llu %10s %-4s %-18s %-36s %s\n",
                TableName(e.Source), static_cast<unsigned long long>(e.TableLba), e.Index + 1,
                RoleName(e.EntryRole), static_cast<unsigned long long>(e.Start),
                static_cast<unsigned long long>(e.Sectors), Size(e.Sectors).c_str(),
                e.Boot ? "yes" : "no", kept.c_str(), TypeText(e).c_str(),
                Utf16ToUtf8(e.Name).c_str());
  }
  std::printf("\n%12s %12s %10s %-12s %-6s %s\n", "START", "SECTORS", "SIZE", "KIND", "FS",
              "LABEL");
  for (const auto& r : records) {
    const std::string kind = std::string(KindName(r.Kind)) + " (" + std::to_string(r.Kind) + ")";
    std::printf("%12llu %12llu %10s %-12s %-6s %s\n", static_cast<unsigned long long>(r.StartLba),
                static_cast<unsigned long long>(r.SectorCount), Size(r.SectorCount).c_str(),
                kind.c_str(), Utf16ToUtf8(r.FsName.empty() ? FsNameOf(r.FsType) : r.FsName).c_str(),
                Utf16ToUtf8(r.Label).c_str());
  }
}

int RunPartitions(const PartitionsOptions& options) {
  DiskHandle handle;
  PartInfo disk;
  if (!OpenTargetDisk(options.target, handle, disk)) return kExitFailed;
  Close(handle);

  // The whole device counts as one gap: nothing of it is a mounted volume here.
  PartInfo whole = disk;
  whole.Kind = kKindRegion;
  std::vector<PartInfo> gaps{whole};
  std::vector<TableEntry> entries;
  const std::vector<PartInfo> records = PartitionTableScan(disk, gaps, &entries);
  if (entries.empty() && records.empty()) {
    if (!options.json) {
      std::printf("%s: no partition table (sector 0 holds no MBR or GPT that can be walked)\n",
                  options.target.c_str());
    }
    return kExitDone;
  }
  if (options.json) {
    PrintJson(disk, entries, records);
  } else {
    PrintText(disk, entries, records);
  }
  return kExitDone;
}

}  // namespace

Command AddPartitionsCommand(CLI::App& cli) {
  auto options = std::make_shared<PartitionsOptions>();
  CLI::App* sub = cli.add_subcommand("partitions", "Walk the partition table of a disk or image");
  sub->add_option("TARGET", options->target, "Block device or image file")->required();
  sub->add_flag("--json", options->json,
                "Print JSON Lines: one object per table entry (with \"table\" and \"kept\"), "
                "then one per record");
  Command command;
  command.subcommand = sub;
  command.run = [options](Context&) { return RunPartitions(*options); };
  return command;
}

}  // namespace salvor::cli

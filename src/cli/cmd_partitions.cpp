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

// The final return covers values outside the enumerators, which the switch does not handle.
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

// Unlike the devices command, Volume has no case here and prints as "other".
const char* KindName(PartKind kind) {
  switch (kind) {
    case PartKind::Region:
      return "region";
    case PartKind::TablePartition:
      return "partition";
    case PartKind::Disk:
      return "disk";
    case PartKind::Image:
      return "image";
    default:
      return "other";
  }
}

// GPT type identifiers print in their usual mixed-endian form.
std::string GuidText(const std::array<uint8_t, 16>& g) {
  // Forty bytes hold the 36 characters and the terminator; the first three groups are
  // byte-reversed, the last two keep stored order, so bytes 00 01 02 … 0F print as
  // 03020100-0504-0706-0809-0A0B0C0D0E0F.
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return text;
}

std::string TypeText(const TableEntry& e) {
  // GPT entries print their type GUID; MBR and EBR entries print the one-byte type, so 7 becomes
  // "0x07", which fits the 8-byte buffer.
  if (e.source == TableEntry::Table::kGpt) return GuidText(e.type_guid);
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", e.type);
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

// Table entries come first, then records; an entry that was not kept carries kind 0 and an empty
// fs, every entry has an empty label, and every record is marked kept.
void PrintJson(const PartInfo& disk, const std::vector<TableEntry>& entries,
               const std::vector<PartInfo>& records) {
  const std::string path = Utf16ToUtf8(disk.device_path);
  for (const auto& e : entries) {
    PrintJsonLine({
        {"table", TableName(e.source)},
        {"table_lba", e.table_lba},
        {"index", e.index},
        {"role", RoleName(e.entry_role)},
        {"start", e.start},
        {"sectors", e.sectors},
        {"type", TypeText(e)},
        {"name", Utf16ToUtf8(e.name)},
        {"boot", e.boot},
        {"kept", e.kept},
        {"kind", e.kept ? CodeOf(e.kind) : 0},
        {"fs", e.kept ? Utf16ToUtf8(FsNameOf(e.fs_type)) : ""},
        {"label", ""},
        {"path", path},
    });
  }
  for (const auto& r : records) {
    PrintJsonLine({
        {"start", r.start_lba},
        {"sectors", r.sector_count},
        {"kind", r.kind},
        {"fs", Utf16ToUtf8(r.fs_name.empty() ? FsNameOf(r.fs_type) : r.fs_name)},
        {"label", Utf16ToUtf8(r.label)},
        {"path", Utf16ToUtf8(r.device_path)},
        {"kept", true},
    });
  }
}

void PrintText(const PartInfo& disk, const std::vector<TableEntry>& entries,
               const std::vector<PartInfo>& records) {
  // The disk line comes first, then the entry table, then the record table, separated by blank
  // lines.
  std::printf("%s: %llu sectors (%s)\n\n", Utf16ToUtf8(disk.device_path).c_str(),
              static_cast<unsigned long long>(disk.sector_count), Size(disk.sector_count).c_str());
  std::printf("%-5s %10s %3s %-9s %12s %12s %10s %-4s %-18s %-36s %s\n", "TABLE", "AT", "#", "ROLE",
              "START", "SECTORS", "SIZE", "BOOT", "KEPT", "TYPE", "NAME");
  for (const auto& e : entries) {
    std::string kept = e.kept ? "yes" : "no";
    // A partition that was not kept and is smaller than kRegionThreshold is annotated with the
    // reason it was left out.
    if (e.entry_role == TableEntry::Role::kPartition && !e.kept && e.sectors < kRegionThreshold)
      kept += " (below 50 MiB)";
    // Extended and link entries are never records, so their kept column is overwritten with "-".
    if (e.entry_role != TableEntry::Role::kPartition) kept = "-";
    std::printf("%-5s %10llu %3u %-9s %12llu %12llu %10s %-4s %-18s %-36s %s\n",
                TableName(e.source), static_cast<unsigned long long>(e.table_lba), e.index + 1,
                RoleName(e.entry_role), static_cast<unsigned long long>(e.start),
                static_cast<unsigned long long>(e.sectors), Size(e.sectors).c_str(),
                e.boot ? "yes" : "no", kept.c_str(), TypeText(e).c_str(),
                Utf16ToUtf8(e.name).c_str());
  }
  std::printf("\n%12s %12s %10s %-12s %-6s %s\n", "START", "SECTORS", "SIZE", "KIND", "FS",
              "LABEL");
  for (const auto& r : records) {
    // The kind shows its name and its numeric code, the same code the JSON output uses.
    const std::string kind =
        std::string(KindName(r.kind)) + " (" + std::to_string(CodeOf(r.kind)) + ")";
    std::printf("%12llu %12llu %10s %-12s %-6s %s\n", static_cast<unsigned long long>(r.start_lba),
                static_cast<unsigned long long>(r.sector_count), Size(r.sector_count).c_str(),
                kind.c_str(),
                Utf16ToUtf8(r.fs_name.empty() ? FsNameOf(r.fs_type) : r.fs_name).c_str(),
                Utf16ToUtf8(r.label).c_str());
  }
}

int RunPartitions(const PartitionsOptions& options) {
  DiskHandle handle;
  PartInfo disk;
  if (!OpenTargetDisk(options.target, handle, disk)) return kExitFailed;
  // The handle is closed at once; PartitionTableScan works from the disk record.
  Close(handle);

  // The whole device counts as one gap: nothing of it is a mounted volume here.
  PartInfo whole = disk;
  whole.kind = PartKind::Region;
  std::vector<PartInfo> gaps{whole};
  std::vector<TableEntry> entries;
  const std::vector<PartInfo> records = PartitionTableScan(disk, gaps, &entries);
  // With no entries and no records, text mode prints a note while JSON prints nothing; both count
  // as success.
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

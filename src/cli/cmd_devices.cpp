// `salvor devices`: what the device window offers, one line (or JSON object) per entry.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/texts.h"
#include "cli/commands.h"
#include "device/enumeration.h"
#include "device/part_info.h"

namespace salvor::cli {

namespace {

// CLI::Range limits view to 0 through 4.
struct DevicesOptions {
  uint32_t view = 0;
  bool json = false;
};

// Kinds not listed here, such as Image, print as "other".
const char* KindName(PartKind kind) {
  switch (kind) {
    case PartKind::Volume:
      return "volume";
    case PartKind::Region:
      return "region";
    case PartKind::TablePartition:
      return "partition";
    case PartKind::Disk:
      return "disk";
    default:
      return "other";
  }
}

// A name the enumeration stored takes precedence; otherwise the name is derived from the
// file-system type code.
std::string FsText(const PartInfo& entry) {
  return Utf16ToUtf8(entry.fs_name.empty() ? FsNameOf(entry.fs_type) : entry.fs_name);
}

// The progress display of the enumeration on a terminal: one line, rewritten in place.
void ShowProgress(const StatusRecord& record) {
  // Only volume-found and message records produce a line; any other record returns before drawing,
  // leaving the previous line on screen.
  std::u16string line;
  StatusVolumeFound volume;
  StatusMessage message;
  if (record.As(volume)) {
    line = GetText(u"WaitGetPartInfo") + u"  " + GetText(u"FindPartNum") +
           Format16(": %u  ", volume.count) + GetText(u"CurrPart") + u": " +
           StatusField(volume.mount_point) + u"  " + GetText(u"PartFormat") + u": " +
           StatusField(volume.fs_name) + u"  " + GetText(u"PartVolume") + u": " +
           StatusField(volume.label);
  } else if (record.As(message)) {
    line = StatusField(message.caption) + u"  " + StatusField(message.text);
    const std::u16string further = StatusField(message.further);
    if (!further.empty()) line += u"  " + further;
  } else {
    return;
  }
  // The carriage return and ESC[K clear the old line before the new one is written over it.
  std::fprintf(stderr, "\r\033[K%s", Utf16ToUtf8(line).c_str());
  std::fflush(stderr);
}

void PrintJson(const PartInfo& entry, const DeviceLists& lists) {
  // "offset" repeats start_lba for every kind except volumes, which give their volume_offset
  // instead, just as the table's START column does.
  nlohmann::json object = {
      {"start", entry.start_lba},
      {"sectors", entry.sector_count},
      {"kind", entry.kind},
      {"fs", FsText(entry)},
      {"label", Utf16ToUtf8(entry.label)},
      {"path", Utf16ToUtf8(entry.device_path)},
      {"description", Utf16ToUtf8(entry.description)},
      {"usb", entry.is_usb != 0},
      {"disk", entry.disk_number},
      // Beyond the common fields: where a volume lies on its disk, and where it is mounted.
      {"offset", entry.kind == PartKind::Volume ? entry.volume_offset : entry.start_lba},
      {"mount", Utf16ToUtf8(lists.MountPointOf(entry))},
  };
  // An indent of -1 prints each object on a single line (JSON Lines), and the replace handler
  // substitutes invalid UTF-8 instead of throwing.
  std::printf("%s\n",
              object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void PrintTable(const std::vector<const PartInfo*>& entries) {
  // The header widths match the row format below, so each column lines up.
  std::printf("%-9s %4s %12s %12s %12s %-6s %-16s %-18s %s\n", "KIND", "DISK", "START", "SECTORS",
              "SIZE", "FS", "LABEL", "PATH", "DESCRIPTION");
  for (const PartInfo* e : entries) {
    // Entries without a disk number (kNoDisk) show "-" instead of a number.
    const std::string disk = e->disk_number == kNoDisk ? "-" : std::to_string(e->disk_number);
    const uint64_t start = e->kind == PartKind::Volume ? e->volume_offset : e->start_lba;
    std::printf("%-9s %4s %12llu %12llu %12s %-6s %-16s %-18s %s\n", KindName(e->kind),
                disk.c_str(), static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(e->sector_count),
                Utf16ToUtf8(FormatSectors(e->sector_count)).c_str(), FsText(*e).c_str(),
                Utf16ToUtf8(e->label).c_str(), Utf16ToUtf8(e->device_path).c_str(),
                Utf16ToUtf8(e->description).c_str());
  }
}

int RunDevices(const DevicesOptions& options, Context& context) {
  std::vector<PartInfo> list;
  EnumerationProgress progress;
  // The progress callback is set only on a terminal, so redirected stderr receives no control
  // sequences.
  if (context.stderr_is_terminal) progress = ShowProgress;
  DeviceEnumerator enumerator;
  enumerator.Enumerate(options.view, list, progress);
  // Clears any leftover progress line before the listing or error is printed.
  if (context.stderr_is_terminal) std::fputs("\r\033[K", stderr);
  // Any enumeration state other than kEnumDone is reported as no openable disk, with a hint about
  // permissions.
  if (enumerator.State() != kEnumDone) {
    PrintError(
        std::string("no disk could be opened for reading (reading disks needs root or "
                    "membership of the disk group)"));
    return kExitFailed;
  }
  std::vector<const PartInfo*> shown;
  // Only entries with shown == 1 are printed, in table and JSON form alike.
  for (const auto& entry : list)
    if (entry.shown == 1) shown.push_back(&entry);
  if (options.json) {
    // The device lists are fetched once and shared by every JSON line for its mount-point lookup.
    const auto lists = enumerator.Lists();
    for (const PartInfo* entry : shown) PrintJson(*entry, *lists);
  } else {
    PrintTable(shown);
  }
  return kExitDone;
}

}  // namespace

Command AddDevicesCommand(CLI::App& cli) {
  auto options = std::make_shared<DevicesOptions>();
  CLI::App* sub = cli.add_subcommand("devices", "List disks, volumes, partitions and regions");
  // The view number is passed straight to Enumerate, which decides what each view contains.
  sub->add_option("--view", options->view,
                  "Which entries to list: 0 all, 1 mounted volumes, 2 partitions and regions "
                  "without a volume and all disks, 3 USB devices, 4 mounted volumes and all disks")
      ->check(CLI::Range(0, 4));
  sub->add_flag("--json", options->json, "Print JSON Lines, one object per entry");
  Command command;
  command.subcommand = sub;
  command.run = [options](Context& context) { return RunDevices(*options, context); };
  return command;
}

}  // namespace salvor::cli

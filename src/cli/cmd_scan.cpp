// `salvor scan`: scans a disk, volume, image or folder, shows the progress on a terminal,
// and prints what was found, one line per item.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/scan_wiring.h"
#include "base/format.h"
#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/units.h"
#include "cli/commands.h"
#include "cli/document_fields.h"
#include "cli/progress_display.h"
#include "cli/scan_target.h"
#include "cli/selection_flags.h"
#include "cli/target_disk.h"
#include "cli/terminal_text.h"
#include "cli/video_sample.h"
#include "cli/worker_wait.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "device/status_mailbox.h"
#include "fs/ntfs/ntfs_types.h"
#include "fs/parse_fs.h"
#include "persist/clone.h"
#include "platform/platform.h"
#include "results/file_filter.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/progress.h"
#include "scan/real_partitions.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

namespace {

// save and no_save are exclusive through CLI11. json switches both the partition lines and the
// item lines to JSON Lines.
struct ScanOptions {
  std::string target;
  std::string video_sample;
  std::string mode;
  std::string types;
  std::string image;
  std::string view;
  std::vector<std::string> filter;
  std::string resume;
  bool save = false;
  bool no_save = false;
  bool json = false;
};

// ---- Progress ---------------------------------------------------------------------------

// ---- Results ----------------------------------------------------------------------------

std::string LocalIso(PackedTime time) {
  // kNoTime gives "", which leaves the column blank in the table; the JSON form writes null
  // instead. Other times are zero-padded year-month-day "T" hour:minute:second with no zone.
  if (time == kNoTime) return {};
  const TimeFields f = UnpackTime(time);
  return FormatA("%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                 f.second);
}

std::string FsText(const PartInfo& part) {
  // A carved slot has no file system, so its FS column stays empty.
  if (part.fs_type == FsType::Carved) return "";
  return Utf16ToUtf8(part.fs_name.empty() ? FsNameOf(part.fs_type) : part.fs_name);
}

void PrintJsonLine(const nlohmann::ordered_json& object) {
  std::printf(
      "%s\n",
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

// Every item below the root in tree order, with its path from the root.
void Walk(const NodeTable& table, uint32_t number, const std::string& prefix, uint32_t depth,
          std::vector<std::pair<std::string, const FileNode*>>& out) {
  // The depth cap of 4096 ends this recursion even if directories link back into each other.
  // Children equal to the directory itself or to the root are skipped. Example: root, then "DCIM",
  // then "a.jpg" yields "DCIM" and "DCIM/a.jpg", parent before child.
  const FileNode* dir = table.LookupNode(number);
  if (!dir || depth > 4096) return;
  for (uint32_t child : dir->children) {
    if (child == number || child == NodeTable::kRoot) continue;
    const FileNode* node = table.LookupNode(child);
    if (!node) continue;
    const std::string path = prefix + Utf16ToUtf8(*node->name);
    out.emplace_back(path, node);
    if (node->IsDir()) Walk(table, child, path + "/", depth + 1, out);
  }
}

nlohmann::ordered_json Extents(PartInfo& part, const FileNode& node) {
  auto extents = nlohmann::ordered_json::array();
  RunList runs;
  // Directories, and files whose runs cannot be read, get an empty array. Each other entry is a
  // pair [start sector, sector count].
  if (!node.IsFile() || !GetNodeRuns(part, node.number, runs)) return extents;
  for (const Run& run : runs) {
    if (run.IsHole()) continue;  // a hole has no sectors on the device
    extents.push_back(nlohmann::ordered_json::array({run.start_lba, run.sectors}));
  }
  return extents;
}

// Prints the slots and items; stops between two lines once `stop` answers true.
void PrintResults(ResultSet& results, const ScanSession* session, bool json, bool items,
                  const ActiveFilter* filter, const std::function<bool()>& stop) {
  const PartInfo files_device = results.Device();
  const auto slots = results.Slots();
  // The read lock is held until PrintResults returns, so the tables walked below cannot change
  // while lines are printed.
  auto lock = results.ReadLock();
  if (!json)
    std::printf("%-40s %12s %12s %-6s %8s\n", "PARTITION", "START", "SECTORS", "FS", "FILES");
  auto print_partition = [&](const std::string& label, const PartInfo& part, uint32_t files) {
    // stop is asked before each line, so an interrupt ends the output only between whole lines.
    if (stop()) return;
    if (json) {
      PrintJsonLine({{"partition", true},
                     {"slot", label},
                     {"start", part.start_lba},
                     {"sectors", part.sector_count},
                     {"fs", FsText(part)},
                     {"files", files}});
    } else {
      std::printf("%-40s %12llu %12llu %-6s %8u\n", ForTerminal(label).c_str(),
                  static_cast<unsigned long long>(part.start_lba),
                  static_cast<unsigned long long>(part.sector_count), FsText(part).c_str(), files);
    }
  };
  auto label_of = [](const PartInfo& part) {
    // The name of a slot's root node is preferred to the partition label.
    const FileNode* root = part.nodes ? part.nodes->LookupNode(NodeTable::kRoot) : nullptr;
    return root && root->name ? Utf16ToUtf8(*root->name) : Utf16ToUtf8(part.label);
  };
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
    const PartInfo& part = *slots[slot];
    print_partition(label_of(part), part, part.nodes ? part.nodes->file_total : 0);
  }
  // Partitions the scan listed that hold no file yet get no slot; they are still shown.
  if (session) {
    for (const PartInfo& part : session->partitions) {
      if (part.fs_type == FsType::Carved) continue;
      bool has_slot = false;
      // A listed partition counts as having a slot when a slot has the same start sector and
      // file-system type.
      for (uint32_t slot = ResultSet::kFirstPartitionSlot; slot < slots.size(); ++slot)
        has_slot |=
            slots[slot]->start_lba == part.start_lba && slots[slot]->fs_type == part.fs_type;
      if (!has_slot) print_partition(Utf16ToUtf8(part.label), part, 0);
    }
  }
  // items is false when a --view was chosen, so only the partition lines are printed before the
  // view.
  if (!items) return;
  if (!json)
    std::printf("\n%-24s %-5s %-8s %12s %-19s %-19s %s\n", "SLOT", "KIND", "STATE", "SIZE",
                "CREATED", "MODIFIED", "PATH");
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
    PartInfo part = *slots[slot];  // shares the slot's table; GetNodeRuns wants a record
    if (!part.nodes) continue;
    const std::string label = label_of(part);
    std::vector<std::pair<std::string, const FileNode*>> items;
    Walk(*part.nodes, NodeTable::kRoot, "", 0, items);
    for (const auto& [path, node] : items) {
      if (stop()) return;
      // The match flag on each node comes from ApplyFilter, which RunScan calls before printing.
      if (filter && !node->GetFilterMatch()) continue;
      const std::string name = Utf16ToUtf8(*node->name);
      if (json) {
        // A missing time stays null in the JSON.
        nlohmann::ordered_json created = nullptr, modified = nullptr;
        if (node->created) created = LocalIso(node->created);
        if (node->modified) modified = LocalIso(node->modified);
        nlohmann::ordered_json object = {{"slot", label},
                                         {"path", path},
                                         {"name", name},
                                         {"kind", node->IsDir() ? "dir" : "file"},
                                         {"deleted", node->IsDeleted()},
                                         {"size", node->size},
                                         {"created", created},
                                         {"modified", modified},
                                         {"type", node->type_code}};
        if (node->IsFile()) object["extents"] = Extents(part, *node);
        // On NTFS, items flagged from the journal carry "source": "journal".
        if (part.fs_type == FsType::Ntfs && node->flags.Has(kNtfsJournalFlag))
          object["source"] = "journal";
        AddDocumentFields(object, files_device, part, *node);
        PrintJsonLine(object);
      } else {
        std::printf("%-24s %-5s %-8s %12llu %-19s %-19s %s\n", ForTerminal(label).c_str(),
                    node->IsDir() ? "dir" : "file", node->IsDeleted() ? "deleted" : "live",
                    static_cast<unsigned long long>(node->size), LocalIso(node->created).c_str(),
                    LocalIso(node->modified).c_str(), ForTerminal(path).c_str());
      }
    }
  }
}

// The steps run in this order: check the clone edition against --image, resolve the target
// (directly or from a save), apply the save flag, types and filter, then scan. After that it
// either ends with the clone's outcome or prints the results, with interrupts watched as the list
// is printed.
int RunScan(const ScanOptions& options, Context& context) {
  // The clone edition turns the scan into cloning, which needs the image's path up front.
  const bool cloning = CloneEdition();
  // --image is required exactly when the clone edition is active, and is refused otherwise.
  if (cloning && options.image.empty()) {
    PrintError(GetText(u"CliCloneEdition"));
    return kExitUsage;
  }
  if (!cloning && !options.image.empty()) {
    PrintError(GetText(u"CliImageOnlyClone"));
    return kExitUsage;
  }
  ScanTarget target;
  uint32_t mode = 0;
  if (options.target.empty() && options.resume.empty()) {
    PrintError("scan: TARGET is required (or --resume SAVE)");
    return kExitUsage;
  }
  // A resume takes its target and mode from the save unless they are given on the command line.
  const int resolved =
      options.resume.empty()
          ? ResolveScanRequest(options.target, options.mode, target, mode)
          : ResumeRequest(options.resume, options.target, options.mode, target, mode);
  if (resolved != kExitDone) return resolved;
  // The two flags are exclusive; with neither, target.save keeps the value set while resolving.
  if (options.save) target.save = ScanSaveChoice::kAlways;
  if (options.no_save) target.save = ScanSaveChoice::kNever;
  NextScanSettings settings;  // the defaults and the chosen file types
  if (const int status = ApplyTypeList(options.types, settings); status != kExitDone) return status;
  std::optional<ActiveFilter> filter;
  if (const int status = ParseFilterFields(options.filter, filter); status != kExitDone)
    return status;
  const std::optional<uint32_t> view = ViewIndexOf(options.view);
  // What this command lists; it outlives the scan that fills it.
  ResultSet results;
  app::ConnectViews(results);
  // The recycle-bin listing has no session and watches no interrupts, so its printing is never
  // stopped.
  if (mode == kModeRecycleBin && !cloning) {
    if (const int status = RunRecycleListing(target, results); status != kExitDone) return status;
    if (filter) ApplyFilter(results, *filter);
    PrintResults(results, nullptr, options.json, !view, filter ? &*filter : nullptr,
                 [] { return false; });
    if (view) PrintView(results, *view, options.json, filter ? &*filter : nullptr);
    std::fflush(stdout);
    return kExitDone;
  }
  if (cloning) {
    std::error_code ec;
    // The image path is made absolute when possible; on an error the text as given is used.
    const auto absolute = std::filesystem::absolute(options.image, ec);
    const std::u16string image = platform::FromNativePath(ec ? options.image : absolute.string());
    // The host holds the image path only while StartScan runs and is cleared right after it.
    if (context.host) context.host->SetImagePath(image);
  }

  WatchInterrupts();
  std::shared_ptr<ScanSession> session;
  // A clone job is always passed; the clone outcome is read only when cloning and the job got an
  // image path.
  const auto clone = std::make_shared<CloneJob>();
  if (StartScan(mode, target, results, settings, app::FrontEndScanServices(false, clone),
                session) != StartScanResult::kStarted) {
    UnwatchInterrupts();
    return kExitFailed;
  }
  if (cloning && context.host) context.host->SetImagePath(std::nullopt);
  ProgressDisplay display(context.stderr_is_terminal);
  display.Follow(session);
  // told_lost makes the lost-device message appear once, after the progress display is finished so
  // the lines do not mix.
  bool told_lost = false;
  const bool stopped = WaitForScanWorkers(
      context, *session, [&display] { display.Poll(); },
      [&] {
        if (!told_lost) {
          told_lost = true;
          display.Finish();
          PrintError("the device is gone; waiting for it to come back (Ctrl-C stops the scan)");
        }
      });
  display.Finish();

  // A clone job with an image path means the clone ran. Its own report stands, and the exit code
  // follows its outcome.
  if (cloning && !clone->ImagePath().empty()) {
    // The report of the clone was shown; there is no listing.
    UnwatchInterrupts();
    const CloneOutcome outcome = clone->Outcome();
    return outcome.stopped || outcome.write_failed ? kExitFailed : kExitDone;
  }
  if (stopped) PrintError("scan stopped; what was found so far follows");
  // A further request while the list is printed ends it after a whole line.
  WatchInterruptsWhilePrinting();
  // Only interrupts after this count: seen is the count before printing starts, and cut stays true
  // once set.
  const uint32_t seen = InterruptCount();
  bool cut = false;
  if (filter) ApplyFilter(results, *filter);
  PrintResults(results, session.get(), options.json, !view, filter ? &*filter : nullptr,
               [&] { return cut = cut || InterruptCount() > seen; });
  // An interrupted listing skips the view as well.
  if (view && !cut) PrintView(results, *view, options.json, filter ? &*filter : nullptr);
  std::fflush(stdout);
  UnwatchInterrupts();
  // A stopped scan or a cut listing both give kExitFailed, even though output was printed.
  return stopped || cut ? kExitFailed : kExitDone;
}

}  // namespace

Command AddScanCommand(CLI::App& cli) {
  auto options = std::make_shared<ScanOptions>();
  CLI::App* sub = cli.add_subcommand(
      "scan", "Scan a disk, volume, image or folder and print what was found, one line per item");
  AddTargetAndModeOptions(*sub, options->target, options->mode);
  // TARGET becomes optional because --resume can supply it; RunScan reports when both are missing.
  sub->get_option("TARGET")->required(false);
  AddTypesOption(*sub, options->types);
  AddVideoSampleOption(*sub, options->video_sample);
  auto* save = sub->add_flag("--save", options->save,
                             "Save the scan when it ends or is stopped (Ctrl-C), to be continued "
                             "with --resume; without --save or --no-save a terminal is asked");
  sub->add_flag("--no-save", options->no_save, "Never save the scan")->excludes(save);
  sub->add_option("--resume", options->resume,
                  "Continue saved scan SAVE (its number in `salvor saves` or its data file); "
                  "TARGET defaults to the saved device or image");
  sub->add_option("--image", options->image,
                  "DiskClone edition: the image file the scan copies the device into");
  AddFilterOption(*sub, options->filter);
  AddViewOption(*sub, options->view);
  sub->add_flag("--json", options->json,
                "Print JSON Lines: one object per partition slot, then one per found item");
  Command command;
  command.subcommand = sub;
  command.prepare = [options](app::StartupOptions& startup) {
    return ApplyVideoSample(options->video_sample, startup);
  };
  command.run = [options](Context& context) { return RunScan(*options, context); };
  return command;
}

}  // namespace salvor::cli

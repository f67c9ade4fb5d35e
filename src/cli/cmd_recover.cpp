// `salvor recover`: scans a disk, volume, image or folder, checks the found files that
// match, and copies them out as the recovery writer does, with the progress on a
// terminal and the final report.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/scan_wiring.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/units.h"
#include "cli/commands.h"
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
#include "fs/parse_fs.h"
#include "platform/platform.h"
#include "recover/recovery_writer.h"
#include "recover/save_folder.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/progress.h"
#include "scan/real_partitions.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

namespace {

struct RecoverOptions {
  std::string target;
  std::string video_sample;
  std::string mode;
  std::string types;
  std::string to;
  std::string only;
  std::vector<std::string> match;
  std::vector<std::string> filter;
  std::string on_read_error = "keep";
};

// Shell-style wildcards: "*" any run of characters, "?" one, "[...]" one of a set
// ("[!...]" none of it). Iterative, so no pattern can make it recurse deeply.
bool GlobMatch(std::u16string_view pattern, std::u16string_view text) {
  // The pattern index p and the text index t advance together; star keeps the position of the last
  // "*" seen and resume keeps the text position it has absorbed up to. On a mismatch the star
  // takes one more character and matching restarts after it. Example: "a*c" against "abcbc" first
  // matches "abc", meets a leftover "b", backtracks twice and ends on the final "c", so it answers
  // true.
  size_t p = 0, t = 0, star = std::u16string_view::npos, resume = 0;
  // The element is tried on a copy of p (next), so a failed element leaves p where it was for the
  // backtracking step.
  auto one = [&](size_t& pi, char16_t c) -> bool {
    // Matches one pattern element at pi against c; advances pi past it.
    if (pattern[pi] == u'?') {
      ++pi;
      return true;
    }
    if (pattern[pi] == u'[') {
      size_t i = pi + 1;
      const bool negate = i < pattern.size() && (pattern[i] == u'!' || pattern[i] == u'^');
      if (negate) ++i;
      bool found = false, first = true;
      // first lets a "]" directly after "[" or after the negation sign be a member of the set. For
      // example, "[]a]" accepts "]" or "a".
      while (i < pattern.size() && (first || pattern[i] != u']')) {
        first = false;
        // A range needs a "-" that is not followed by "]". So "[a-z]" is a range, while in "[a-]"
        // both "a" and "-" are taken literally.
        if (i + 2 < pattern.size() && pattern[i + 1] == u'-' && pattern[i + 2] != u']') {
          found |= pattern[i] <= c && c <= pattern[i + 2];
          i += 3;
        } else {
          found |= pattern[i] == c;
          ++i;
        }
      }
      if (i >= pattern.size()) {  // no closing bracket: a literal "["
        ++pi;
        return c == u'[';
      }
      pi = i + 1;
      // The element matches when exactly one of found and negate holds. For example, "[!0-9]"
      // against "7" gives true != true, so it fails.
      return found != negate;
    }
    // A plain character compares UTF-16 code units exactly, so matching is case-sensitive.
    return pattern[pi++] == c;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = t;
      continue;
    }
    if (p < pattern.size()) {
      size_t next = p;
      if (one(next, text[t])) {
        p = next;
        ++t;
        continue;
      }
    }
    // With no earlier "*" there is nothing to backtrack into, so the mismatch is final.
    if (star == std::u16string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// A file is accepted only if it passes the live/deleted choice and the filter, and then at least
// one glob when any are given.
struct Selection {
  std::string only;  // "", "live" or "deleted"
  std::vector<std::u16string> match;
  std::optional<ActiveFilter> filter;

  // When this is true, CheckMatchingFiles keeps the result of SelectAll and does not walk any
  // tree.
  bool Everything() const { return only.empty() && match.empty() && !filter; }
  bool Accepts(const FileNode& node, const std::u16string& path) const {
    if (only == "live" && node.IsDeleted()) return false;
    if (only == "deleted" && !node.IsDeleted()) return false;
    if (filter && !filter->Matches(node)) return false;
    if (match.empty()) return true;
    for (const auto& glob : match) {
      // A glob that holds "/" is compared with the path below the slot's root, such as
      // "DCIM/a.jpg". Any other glob is compared with the bare name, and a nameless node counts as
      // "".
      const bool by_path = glob.find(u'/') != std::u16string::npos;
      if (GlobMatch(glob, by_path ? path : node.name.value_or(u""))) return true;
    }
    return false;
  }
};

// Checks the files of every slot that the selection accepts; answers how many.
uint32_t CheckMatchingFiles(ResultSet& results, const Selection& selection) {
  results.SelectAll();
  // With no criteria, the file count that CountAllChecked reports after SelectAll is the answer.
  if (selection.Everything()) return results.CountAllChecked().files;
  const uint32_t slots = results.SlotCount();
  // Everything unchecked first: toggling a checked root clears all below it.
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots; ++slot)
    results.ToggleCheck(NodeRef::Slot(slot, NodeTable::kRoot));
  // chosen counts only the files toggled below, and a zero makes RunRecover stop before copying.
  uint32_t chosen = 0;
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots; ++slot) {
    // Depth-first over the slot's tree with the path of each item.
    std::vector<std::pair<uint32_t, std::u16string>> stack = {{NodeTable::kRoot, u""}};
    uint32_t visited = 0;
    // Popping at most kNumberLimit directories per slot bounds the walk even if the tree links
    // back into itself.
    while (!stack.empty() && visited < NodeTable::kNumberLimit) {
      auto [number, prefix] = std::move(stack.back());
      stack.pop_back();
      ++visited;
      for (uint32_t child : results.Children(NodeRef::Slot(slot, number), false)) {
        // A node listing itself as its own child is skipped, so a directory is not pushed again
        // from within itself.
        if (child == number) continue;
        auto node = results.GetNode(NodeRef::Slot(slot, child));
        // A node with no name is skipped together with everything below it.
        if (!node || !node->name) continue;
        const std::u16string path = prefix + *node->name;
        // Directories are never toggled here; their files are checked one by one, so only the
        // files that match are selected.
        if (node->IsDir()) {
          stack.emplace_back(child, path + u"/");
        } else if (selection.Accepts(*node, path) &&
                   node->GetCheckState() == CheckState::Unchecked) {
          results.ToggleCheck(NodeRef::Slot(slot, child));
          ++chosen;
        }
      }
    }
  }
  return chosen;
}

// ---- Progress ---------------------------------------------------------------------------

std::optional<uint32_t> ReadErrorPolicy(const std::string& text) {
  // The comparison is exact and case-sensitive. Any other text yields nullopt, which RunRecover
  // reports as a usage error.
  if (text == "empty") return kEmptyFileOnError;
  if (text == "keep") return kKeepCopiedOnError;
  if (text == "zeros") return kZerosOnError;
  return std::nullopt;
}

// The steps run in this order: validate the options, resolve the target and mode, check the save
// folder, scan (or list the recycle bin), check the matching files, copy them, and report. Every
// return after WatchInterrupts first calls UnwatchInterrupts.
int RunRecover(const RecoverOptions& options, Context& context) {
  if (CloneEdition()) {
    PrintError(GetText(u"CliCloneEdition"));
    return kExitUsage;
  }
  const auto policy = ReadErrorPolicy(options.on_read_error);
  if (!policy) {
    PrintError("unknown --on-read-error \"" + options.on_read_error + "\" (empty, keep or zeros)");
    return kExitUsage;
  }
  ScanTarget target;
  // ResolveScanRequest sets mode; kModeRecycleBin then takes the listing path instead of a scan.
  uint32_t mode = 0;
  if (const int status = ResolveScanRequest(options.target, options.mode, target, mode);
      status != kExitDone)
    return status;
  NextScanSettings settings;  // the defaults and the chosen file types
  if (const int status = ApplyTypeList(options.types, settings); status != kExitDone) return status;
  Selection selection;
  if (const int status = ParseFilterFields(options.filter, selection.filter); status != kExitDone)
    return status;

  // The folder is checked before a long scan, not only after it.
  const std::u16string folder = platform::FromNativePath(options.to);
  std::u16string refusal;
  // The folder check needs a record of the target. When none can be made, the command goes on to
  // the scan.
  if (auto record = MakeTargetRecord(target, refusal)) {
    const std::u16string problem = CheckSaveFolder(folder, *record, 0);
    if (!problem.empty()) {
      PrintError(problem);
      return kExitFailed;
    }
  }

  // What this command recovers from; it outlives the scan that fills it.
  ResultSet results;
  app::ConnectViews(results);
  WatchInterrupts();
  ProgressDisplay display(context.stderr_is_terminal);
  bool stopped = false;
  // The recycle-bin listing runs without a session, so there is no progress to follow and stopped
  // stays false.
  if (mode == kModeRecycleBin) {
    if (const int status = RunRecycleListing(target, results); status != kExitDone) {
      UnwatchInterrupts();
      return status;
    }
  } else {
    std::shared_ptr<ScanSession> session;
    if (StartScan(mode, target, results, settings, app::FrontEndScanServices(), session) !=
        StartScanResult::kStarted) {
      UnwatchInterrupts();
      return kExitFailed;
    }
    display.Follow(session);
    // WaitForScanWorkers answers true when the scan was stopped, and it polls the display while it
    // waits.
    stopped = WaitForScanWorkers(context, *session, [&display] { display.Poll(); });
    display.Finish();
  }
  // A stopped scan copies nothing, even though results holds what was found so far.
  if (stopped) {
    UnwatchInterrupts();
    PrintError("scan stopped; nothing was recovered");
    return kExitFailed;
  }

  // The live/deleted choice and the globs are applied only now, while the filter was parsed before
  // the scan so that a bad filter fails early.
  selection.only = options.only;
  for (const auto& glob : options.match) selection.match.push_back(platform::FromNativePath(glob));
  if (CheckMatchingFiles(results, selection) == 0) {
    UnwatchInterrupts();
    PrintError("no found file matches");
    return kExitFailed;
  }

  // The copy reports its progress through the same display, which is detached again once the copy
  // returns.
  if (context.host) context.host->SetCopyDisplay(&display);
  SaveChoice choice;
  choice.folder = folder;
  choice.on_read_error = *policy;
  choice.finish_window = false;
  RecoveryWriter writer;
  const CopyOutcome outcome = writer.RecoverSelectedTo(results, choice);
  if (context.host) context.host->SetCopyDisplay(nullptr);
  UnwatchInterrupts();

  for (const auto& problem : outcome.problem_files)
    PrintError("not recovered completely: " + ForTerminal(Utf16ToUtf8(problem)));
  if (!outcome.output_folder.empty())
    std::printf("%s\n", ForTerminal(Utf16ToUtf8(outcome.output_folder)).c_str());
  // Every selected file must be there whole for the run to count as done.
  const bool whole = outcome.files_failed == 0 && outcome.files_short == 0;
  // All three conditions must hold. For example, 10 files written with 1 short gives kExitFailed,
  // and 0 files written also gives kExitFailed.
  return outcome.finished && outcome.files_written > 0 && whole ? kExitDone : kExitFailed;
}

}  // namespace

Command AddRecoverCommand(CLI::App& cli) {
  // The options live in a shared_ptr held by both lambdas, so the values CLI11 writes at parse
  // time are still there when prepare and run execute.
  auto options = std::make_shared<RecoverOptions>();
  CLI::App* sub = cli.add_subcommand(
      "recover", "Scan a disk, volume, image or folder and copy the found files into a folder");
  AddTargetAndModeOptions(*sub, options->target, options->mode);
  AddTypesOption(*sub, options->types);
  AddVideoSampleOption(*sub, options->video_sample);
  sub->add_option("--to", options->to,
                  "Existing folder to copy into (a subfolder named by the setting SaveDir is "
                  "made in it); never on the device being recovered")
      ->required();
  sub->add_option("--only", options->only, "Only live or only deleted files")
      ->check(CLI::IsMember({"live", "deleted"}));
  sub->add_option("--match", options->match,
                  "Only files whose name (or, with a \"/\", path below the partition) matches "
                  "the wildcard pattern; may be repeated");
  AddFilterOption(*sub, options->filter);
  sub->add_option("--on-read-error", options->on_read_error,
                  "On unreadable sectors: empty the file, keep what was copied (default), or "
                  "copy the whole file with zeros");
  Command command;
  command.subcommand = sub;
  // prepare receives the startup options before run, so the video sample is applied ahead of the
  // scan.
  command.prepare = [options](app::StartupOptions& startup) {
    return ApplyVideoSample(options->video_sample, startup);
  };
  command.run = [options](Context& context) { return RunRecover(*options, context); };
  return command;
}

}  // namespace salvor::cli

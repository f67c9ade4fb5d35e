/*
 * Defines the --filter and --view options shared by the listing commands, parses the filter fields
 * into one ActiveFilter, and prints a classification view's folders with file counts and byte
 * totals, as a table or as one JSON object per line. PrintView walks the view through the results'
 * children, keeping each folder's line ahead of its subfolders and filling its totals after they
 * are walked. RunRecycleListing turns a recycle-bin listing into an exit status.
 */
#include "cli/selection_flags.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/scan_control.h"
#include "base/strings.h"
#include "base/texts.h"
#include "cli/commands.h"
#include "cli/terminal_text.h"
#include "results/result_set.h"
#include "scan/recycle_listing.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

void AddFilterOption(CLI::App& sub, std::vector<std::string>& fields) {
  sub.add_option("--filter", fields,
                 "Only files matching KEY=VALUE; may be repeated, all must match: "
                 "name=WORDS (\"*.jpg;holiday\": every word in the name), size=MIN-MAX "
                 "(K, M or G; \"100K-2M\", \"-1G\"), created=FROM..TO and modified=FROM..TO "
                 "(YYYY-MM-DD, either side may be left out), state=live|deleted")
      // One field per --filter, so that a target after it is never taken for a field.
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddViewOption(CLI::App& sub, std::string& view) {
  sub.add_option("--view", view,
                 "Print the folders of a classification view with their totals instead of "
                 "the items: type, created or modified")
      ->check(CLI::IsMember({"type", "created", "modified"}));
}

// The filter is cleared first, so no --filter leaves none; every field is added to one record, and
// the first field AddFilterField rejects ends parsing with a usage error.
int ParseFilterFields(const std::vector<std::string>& fields, std::optional<ActiveFilter>& filter) {
  filter.reset();
  if (fields.empty()) return kExitDone;
  FileFilter record = OpenFileFilter();
  for (const std::string& field : fields) {
    std::string error;
    if (!AddFilterField(record, field, error)) {
      PrintError("--filter " + field + ": " + error);
      return kExitUsage;
    }
  }
  filter.emplace(std::move(record));
  return kExitDone;
}

// The indices follow the order of kNames in PrintView and of the values --view accepts.
std::optional<uint32_t> ViewIndexOf(const std::string& name) {
  if (name == "type") return 0;
  if (name == "created") return 1;
  if (name == "modified") return 2;
  return std::nullopt;
}

namespace {

struct FolderLine {
  std::string path;
  uint32_t files = 0;
  uint64_t bytes = 0;
};

// Post-order over the view: every folder with the files below it.
FileCount WalkView(ResultSet& results, uint32_t view, uint32_t number, const std::string& path,
                   const ActiveFilter* filter, uint32_t depth, std::vector<FolderLine>& out) {
  FileCount total;
  // Beyond depth 16 the walk returns empty totals, so deeper folders are neither listed nor
  // counted.
  if (depth > 16) return total;
  // The line is added before the children so it precedes theirs, and its totals are filled
  // afterwards through the saved index; the root gets no line.
  const size_t at = out.size();
  if (number != NodeTable::kRoot) out.push_back({path, 0, 0});
  for (uint32_t child : results.Children(NodeRef::View(view, number), false)) {
    if (child == number) continue;
    auto node = results.GetNode(NodeRef::View(view, child));
    if (!node) continue;
    if (node->IsFile()) {
      // Files the filter rejects are not counted anywhere.
      if (filter && !filter->Matches(*node)) continue;
      total.files += 1;
      total.bytes += node->size;
      continue;
    }
    const std::string name = Utf16ToUtf8(node->name.value_or(u""));
    const FileCount below = WalkView(results, view, child, path.empty() ? name : path + "/" + name,
                                     filter, depth + 1, out);
    total.files += below.files;
    total.bytes += below.bytes;
  }
  if (number != NodeTable::kRoot) {
    // Without a filter a folder's line shows the totals stored in its view node, while the
    // returned total is always the walked sum.
    if (!filter) {
      // The totals the view keeps in its folder nodes.
      if (auto folder = results.GetNode(NodeRef::View(view, number))) {
        out[at].files = folder->file_count;
        out[at].bytes = folder->size;
      }
    } else {
      out[at].files = total.files;
      out[at].bytes = total.bytes;
    }
  }
  return total;
}

}  // namespace

void PrintView(ResultSet& results, uint32_t view, bool json, const ActiveFilter* filter) {
  if (!results.ClassificationOn()) {
    PrintError(
        "the classification views are off for this scan (setting ClassifyFile, or too "
        "little memory for the device)");
    return;
  }
  static const char* kNames[] = {"type", "created", "modified"};
  std::vector<FolderLine> lines;
  // The view index indexes kNames, so it must be 0, 1 or 2, the values ViewIndexOf returns.
  const FileCount total = WalkView(results, view, NodeTable::kRoot, "", filter, 0, lines);
  if (!json) std::printf("\n%-48s %8s %14s\n", "FOLDER", "FILES", "BYTES");
  auto print = [&](const std::string& folder, uint32_t files, uint64_t bytes) {
    if (json) {
      nlohmann::ordered_json object = {
          {"view", kNames[view]}, {"folder", folder}, {"files", files}, {"size", bytes}};
      std::printf(
          "%s\n",
          object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
      std::printf("%-48s %8u %14llu\n", ForTerminal(folder).c_str(), files,
                  static_cast<unsigned long long>(bytes));
    }
  };
  // Folders with no counted files are left out.
  for (const FolderLine& line : lines)
    if (line.files > 0) print(line.path, line.files, line.bytes);
  // The whole view last, under an empty folder name.
  print("", total.files, total.bytes);
}

int RunRecycleListing(const ScanTarget& target, ResultSet& results) {
  std::u16string refusal;
  // A refusal is printed as the error and ends as kExitFailed.
  if (!app::ListRecycleBin(target, results, refusal)) {
    PrintError(refusal);
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace salvor::cli

/*
 * Runs a scan for the commands that examine found files afterwards, and lists every found file as
 * its slot label plus a "/"-separated path. ScanForItems resolves the target and mode, then either
 * lists the recycle bin or starts a scan session and waits for it with a progress display.
 * FoundFiles walks each slot's node table under the results' read lock and fetches the shared
 * nodes only after releasing it. FindItem matches user text against the paths FoundFiles returns.
 */
#include "cli/found_items.h"

#include "app/scan_wiring.h"
#include "base/strings.h"
#include "cli/progress_display.h"
#include "cli/scan_target.h"
#include "cli/selection_flags.h"
#include "cli/worker_wait.h"
#include "device/status_mailbox.h"
#include "results/node_table.h"
#include "scan/pipeline.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

namespace {

// Depth-first: a directory extends the prefix with its name and "/", and each file becomes an
// item. Children equal to the directory itself or the root are skipped so such links cannot loop,
// depth above 4096 stops the descent, and a node without a name is dropped together with anything
// below it.
void Walk(const NodeTable& table, uint32_t slot, uint32_t number, const std::string& label,
          const std::string& prefix, uint32_t depth, std::vector<FoundItem>& out) {
  const FileNode* dir = table.LookupNode(number);
  if (!dir || depth > 4096) return;
  for (uint32_t child : dir->children) {
    if (child == number || child == NodeTable::kRoot) continue;
    const FileNode* node = table.LookupNode(child);
    if (!node || !node->name) continue;
    const std::string path = prefix + Utf16ToUtf8(*node->name);
    if (node->IsDir()) {
      Walk(table, slot, child, label, path + "/", depth + 1, out);
    } else {
      FoundItem item;
      item.slot_label = label;
      item.path = path;
      item.ref = NodeRef::Slot(slot, child);
      out.push_back(std::move(item));
    }
  }
}

}  // namespace

int ScanForItems(const std::string& target_text, const std::string& mode_text, ResultSet& results,
                 Context& context) {
  ScanTarget target;
  uint32_t mode = 0;
  if (const int status = ResolveScanRequest(target_text, mode_text, target, mode);
      status != kExitDone)
    return status;
  // Interrupt watching starts after the request is resolved, and every path from here reaches
  // UnwatchInterrupts.
  WatchInterrupts();
  int status = kExitDone;
  NextScanSettings settings;
  // The recycle-bin listing runs without a scan session, so it shows no progress display.
  if (mode == kModeRecycleBin) {
    status = RunRecycleListing(target, results);
  } else if (std::shared_ptr<ScanSession> session;
             StartScan(mode, target, results, settings, app::FrontEndScanServices(), session) !=
             StartScanResult::kStarted) {
    status = kExitFailed;
  } else {
    ProgressDisplay display(context.stderr_is_terminal);
    display.Follow(session);
    // A true result means the scan was stopped before its end, which the caller gets as a failure.
    const bool stopped = WaitForScanWorkers(context, *session, [&display] { display.Poll(); });
    display.Finish();
    if (stopped) {
      PrintError("scan stopped");
      status = kExitFailed;
    }
  }
  UnwatchInterrupts();
  return status;
}

std::vector<FoundItem> FoundFiles(ResultSet& results) {
  const auto slots = results.Slots();
  std::vector<FoundItem> items;
  {
    auto lock = results.ReadLock();
    // Slots are taken from kCarvedSlot on; slots without a node table are skipped. The label is
    // the root node's name, else the slot's label.
    for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
      const PartInfo& part = *slots[slot];
      if (!part.nodes) continue;
      const FileNode* root = part.nodes->LookupNode(NodeTable::kRoot);
      const std::string label =
          root && root->name ? Utf16ToUtf8(*root->name) : Utf16ToUtf8(part.label);
      Walk(*part.nodes, slot, NodeTable::kRoot, label, "", 0, items);
    }
  }
  // Nodes are taken after the walk: GetNode takes the results lock itself.
  std::vector<FoundItem> live;
  for (FoundItem& item : items) {
    item.node = results.GetNode(item.ref);
    if (item.node) live.push_back(std::move(item));
  }
  return live;
}

// A plain path match wins, and "LABEL/PATH" is tried only when no plain path matches. Example:
// "Carved/a.jpg" with label "Carved" and path "a.jpg" passes the size check (12 > 7), the prefix,
// the "/" at index 6 and the comparison from index 7.
std::optional<FoundItem> FindItem(ResultSet& results, const std::string& text, std::string& error) {
  std::vector<FoundItem> by_path, by_qualified;
  for (FoundItem& item : FoundFiles(results)) {
    if (item.path == text)
      by_path.push_back(item);
    else if (text.size() > item.slot_label.size() + 1 && text.starts_with(item.slot_label) &&
             text[item.slot_label.size()] == '/' &&
             text.compare(item.slot_label.size() + 1, std::string::npos, item.path) == 0)
      by_qualified.push_back(item);
  }
  if (by_path.size() == 1) return by_path.front();
  if (by_path.size() > 1) {
    // Several plain matches give an error that suggests the qualified form, built from the first
    // match's label.
    error = "\"" + text + "\" is found in several partitions; name it as SLOT/PATH, e.g. \"" +
            by_path.front().slot_label + "/" + text + "\"";
    return std::nullopt;
  }
  if (by_qualified.size() == 1) return by_qualified.front();
  error = by_qualified.empty() ? "no found file \"" + text + "\""
                               : "\"" + text + "\" names several found files";
  return std::nullopt;
}

}  // namespace salvor::cli

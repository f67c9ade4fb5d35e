/*
 * Decides which found files match a user's filter and marks the result tree to show them. A
 * FileFilter record comes either from the start-up default or from the open record refined field
 * by field with AddFilterField. ActiveFilter splits its keyword text once, and Matches tests
 * single files against it. ApplyFilter walks every node table under the result set's read lock,
 * sets each file's FilterMatch bit from Matches, then lifts the bit to every directory holding a
 * match, so file bits must be set before directories are marked. MatchingSlots later reads the
 * root bits ApplyFilter left.
 */
#include "results/file_filter.h"

#include <charconv>
#include <ctime>
#include <functional>
#include <limits>

#include "base/strings.h"
#include "results/node_table.h"
#include "results/result_set.h"

namespace salvor {

namespace {

constexpr uint32_t kRoot = NodeTable::kRoot;
constexpr PackedTime kLastPackedTime = 0xFFFFFFFF;

char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Naive substring search that folds only ASCII A–Z, so other letters must match exactly; it tries
// each start position and stops at the first full match.
bool ContainsFolded(std::u16string_view text, std::u16string_view key) {
  if (key.size() > text.size()) return false;
  for (size_t i = 0; i + key.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < key.size() && FoldAscii(text[i + k]) == FoldAscii(key[k])) ++k;
    if (k == key.size()) return true;
  }
  return false;
}

}  // namespace

FileFilter DefaultFileFilter() {
  // localtime_r makes the upper date bound follow the local time zone at the moment the filter is
  // built; lower bounds keep the struct's defaults.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const PackedTime today_end =
      PackTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 23, 59, 59);
  FileFilter filter;
  filter.created_max = filter.modified_max = filter.accessed_max = today_end;
  return filter;
}

FileFilter OpenFileFilter() {
  FileFilter filter;
  // Lower bounds drop to 0 and upper bounds rise to their maxima, so no size or date bound
  // excludes a file.
  filter.size_max_kb = std::numeric_limits<uint32_t>::max();
  filter.created_min = filter.modified_min = filter.accessed_min = 0;
  filter.created_max = filter.modified_max = filter.accessed_max = kLastPackedTime;
  return filter;
}

void ActiveFilter::SetFilter(FileFilter filter) {
  filter_ = std::move(filter);
  keywords_.clear();
  std::u16string text = filter_.keywords;
  for (char16_t& c : text)
    if (c == u'*' || c == u';' || c == u'?' || c == u'\t') c = u' ';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t space = text.find(u' ', pos);
    const size_t end = space == std::u16string::npos ? text.size() : space;
    // Runs of separators leave empty pieces, which are skipped: "*.jpg;holiday" becomes " .jpg
    // holiday" and yields ".jpg" and "holiday".
    if (end > pos) keywords_.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool ActiveFilter::Matches(const FileNode& file) const {
  // Directories and unnamed nodes never match here; a directory gets its mark from what lies below
  // it.
  if (!file.IsFile() || !file.name) return false;
  if (filter_.state == FileFilter::State::Live && file.IsDeleted()) return false;
  if (filter_.state == FileFilter::State::Deleted && !file.IsDeleted()) return false;
  // Sizes compare in whole KiB rounded down: a 1023-byte file counts as 0 KiB.
  const uint64_t kb = file.size / 1024;
  if (kb < filter_.size_min_kb || kb > filter_.size_max_kb) return false;
  for (const std::u16string& key : keywords_)
    if (!ContainsFolded(*file.name, key)) return false;
  // Both date ranges are checked only when the file has a creation time; with created 0 the
  // modified range is skipped too.
  if (file.created != 0) {
    if (file.created < filter_.created_min || file.created > filter_.created_max) return false;
    if (file.modified < filter_.modified_min || file.modified > filter_.modified_max) return false;
  }
  return true;
}

namespace {

// Marks the directories from the root down: one with a matching node below it matches.
// Post-order without recursion, each node once.
void MarkDirectories(NodeTable& table) {
  struct Frame {
    uint32_t number;
    size_t next = 0;
    bool match = false;
  };
  if (!table.LookupNode(kRoot)) return;
  // seen keeps a node listed twice, or a cycle among child lists, from being walked again; numbers
  // beyond the table's range are skipped.
  std::vector<bool> seen(table.nextNumber(), false);
  seen[kRoot] = true;
  std::vector<Frame> stack{Frame{kRoot, 0, {}}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    FileNode* node = table.LookupNode(frame.number);
    if (node && node->IsDir() && frame.next < node->children.size()) {
      // One child per pass: a subdirectory is pushed and resolved later, while a file's bit,
      // already set by ApplyFilter, marks the current frame at once.
      const uint32_t c = node->children[frame.next++];
      FileNode* child = table.LookupNode(c);
      if (!child || c >= seen.size() || seen[c]) continue;
      seen[c] = true;
      if (child->IsDir()) {
        // push_back can invalidate the frame reference, so the loop continues and re-reads the
        // back of the stack.
        stack.push_back(Frame{c, 0, {}});
      } else if (child->GetFilterMatch()) {
        frame.match = true;
      }
      continue;
    }
    // The frame is copied before pop_back destroys it; its match then passes up to the parent
    // frame.
    const Frame done = stack.back();
    stack.pop_back();
    if (node && node->IsDir()) node->SetFilterMatch(done.match);
    if (done.match && !stack.empty()) stack.back().match = true;
  }
}

}  // namespace

bool ApplyFilter(ResultSet& results, const ActiveFilter& filter) {
  const auto slots = results.Slots();
  auto lock = results.ReadLock();
  bool any = false;
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
    if (!slots[slot] || !slots[slot]->nodes) continue;
    NodeTable& table = *slots[slot]->nodes;
    table.ForEachNode(
        [&](FileNode& node) { node.SetFilterMatch(node.IsFile() && filter.Matches(node)); });
    MarkDirectories(table);
    const FileNode* root = table.LookupNode(kRoot);
    // Only a table that has handed out at least 6 numbers counts toward the answer, though every
    // table is marked.
    if (table.nextNumber() >= 6 && root && root->GetFilterMatch()) any = true;
  }
  return any;
}

std::vector<uint32_t> MatchingSlots(const ResultSet& results) {
  std::vector<uint32_t> out;
  const auto slots = results.Slots();
  auto lock = results.ReadLock();
  // Starts at kFirstPartitionSlot rather than kCarvedSlot, so slots before it are never listed
  // even when ApplyFilter marked them.
  for (uint32_t slot = ResultSet::kFirstPartitionSlot; slot < slots.size(); ++slot) {
    if (!slots[slot] || !slots[slot]->nodes) continue;
    const FileNode* root = slots[slot]->nodes->LookupNode(kRoot);
    if (root && root->GetFilterMatch()) out.push_back(slot);
  }
  return out;
}

// ---- The command line's text form ---------------------------------------------------

namespace {

bool ParseSize(std::string_view text, uint32_t& kb) {
  if (text.empty()) return false;
  uint64_t factor = 1;
  const char unit = text.back();
  if (unit == 'K' || unit == 'k') {
    text.remove_suffix(1);
  } else if (unit == 'M' || unit == 'm') {
    factor = 1024;
    text.remove_suffix(1);
  } else if (unit == 'G' || unit == 'g') {
    factor = 1024 * 1024;
    text.remove_suffix(1);
  }
  // At most 10 digits keeps value × factor within 64 bits (9,999,999,999 × 1,048,576 is far below
  // 2^64) before the 32-bit bound is checked.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Results are in KiB: "2M" gives 2 × 1024 = 2048, and "100K" and "100" both give 100.
  const uint64_t total = value * factor;
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  kb = static_cast<uint32_t>(total);
  return true;
}

// YYYY-MM-DD from 1980 to 2043 (what a packed time holds), at the day's first or last second.
bool ParseDate(std::string_view text, bool endOfDay, PackedTime& out) {
  // "2023-06-30" splits into 2023, 6 and 30, which with endOfDay packs as 2023-06-30 23:59:59.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {};
  const std::string_view pieces[3] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2)};
  for (int i = 0; i < 3; ++i) {
    const auto [end, ec] =
        std::from_chars(pieces[i].data(), pieces[i].data() + pieces[i].size(), parts[i]);
    if (ec != std::errc() || end != pieces[i].data() + pieces[i].size()) return false;
  }
  if (parts[0] < 1980 || parts[0] > 2043 || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 ||
      parts[2] > 31)
    return false;
  out = endOfDay ? PackTime(parts[0], parts[1], parts[2], 23, 59, 59)
                 : PackTime(parts[0], parts[1], parts[2], 0, 0, 0);
  return true;
}

bool ParseRange(std::string_view text, std::string_view separator,
                const std::function<bool(std::string_view, bool)>& side) {
  // Splits at the first separator; an empty side keeps the caller's default bound, but both sides
  // empty is refused. For "-2M" only the upper side is parsed.
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return false;
  const std::string_view from = text.substr(0, at);
  const std::string_view to = text.substr(at + separator.size());
  if (from.empty() && to.empty()) return false;
  if (!from.empty() && !side(from, false)) return false;
  if (!to.empty() && !side(to, true)) return false;
  return true;
}

}  // namespace

bool AddFilterField(FileFilter& filter, std::string_view field, std::string& error) {
  const size_t eq = field.find('=');
  if (eq == std::string_view::npos) {
    error = "a filter field reads KEY=VALUE (name, size, created, modified or state)";
    return false;
  }
  const std::string_view key = field.substr(0, eq);
  const std::string_view value = field.substr(eq + 1);
  if (key == "name") {
    filter.keywords = Utf8ToUtf16(value);
    return true;
  }
  if (key == "size") {
    uint32_t min = 0, max = std::numeric_limits<uint32_t>::max();
    // The lambda routes each side to its bound, so "100K-2M" sets min 100 and max 2048; an omitted
    // side keeps 0 or the 32-bit maximum.
    const bool ok = ParseRange(value, "-", [&](std::string_view side, bool upper) {
      return ParseSize(side, upper ? max : min);
    });
    if (!ok || min > max) {
      error = "size takes MIN-MAX with K, M or G, e.g. size=100K-2M";
      return false;
    }
    filter.size_min_kb = min;
    filter.size_max_kb = max;
    return true;
  }
  if (key == "created" || key == "modified") {
    PackedTime min = 0, max = kLastPackedTime;
    const bool ok = ParseRange(value, "..", [&](std::string_view side, bool upper) {
      return ParseDate(side, upper, upper ? max : min);
    });
    if (!ok || min > max) {
      error = std::string(key) + " takes FROM..TO as YYYY-MM-DD (1980-2043), e.g. " +
              std::string(key) + "=2023-06-01..2023-06-30";
      return false;
    }
    (key == "created" ? filter.created_min : filter.modified_min) = min;
    (key == "created" ? filter.created_max : filter.modified_max) = max;
    return true;
  }
  if (key == "state") {
    if (value == "live")
      filter.state = FileFilter::State::Live;
    else if (value == "deleted")
      filter.state = FileFilter::State::Deleted;
    else if (value == "any")
      filter.state = FileFilter::State::Any;
    else {
      error = "state takes live, deleted or any";
      return false;
    }
    return true;
  }
  error =
      "unknown filter field \"" + std::string(key) + "\" (name, size, created, modified or state)";
  return false;
}

}  // namespace salvor

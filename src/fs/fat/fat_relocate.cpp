// High-half repair of deleted FAT32 entries.
#include "fs/fat/fat_relocate.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/strings.h"
#include "base/texts.h"
#include "carving/catalogue.h"
#include "fs/fat/fat_table.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// Type codes that get special handling. Run searches a JAR node as a ZIP. TypeFits lets OpenXML
// sectors fit a ZIP node and raw-photo sectors fit a TIFF node.
constexpr uint8_t kTypeZip = 61;
constexpr uint8_t kTypeJar = 63;
constexpr uint8_t kTypeTif = 51;

// Catalogue codes of 256 or more do not fit the byte-wide codes the scan stores, so they map to 0.
// TypeFits never counts 0 as a member of a set.
uint8_t CodeOf(std::u16string_view name) {
  const uint32_t code = TypeCodeFromName(name);
  return code < 256 ? static_cast<uint8_t>(code) : 0;
}

// True for the generated names RelocateFat32Entries skips: no first cluster, and an 11-character
// name of "Dir" and eight digits, such as Dir00001234. Any other length or character fails.
bool IsPlaceholderName(const FileNode& node) {
  if (node.first_cluster != 0 || !node.name || node.name->size() != 11) return false;
  const std::u16string& n = *node.name;
  if (n.compare(0, 3, u"Dir") != 0) return false;
  return std::all_of(n.begin() + 3, n.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Only the first four bytes of each name are compared: "." in the first entry and ".." in the
// second, 32 bytes on. Spans shorter than two entries fail.
bool DotEntriesAtStart(std::span<const uint8_t> s) {
  return s.size() >= 64 && std::equal(s.begin(), s.begin() + 4, ".   ") &&
         std::equal(s.begin() + 32, s.begin() + 36, "..  ");
}

// A free cluster suggested by nearby nodes, kept with the smallest creation-time gap among the
// nodes that suggested it.
struct Neighbour {
  uint32_t cluster = 0;
  uint32_t distance = 0;
};

// Finds the full first cluster for one node per Run. Geometry and fill table are fixed at
// construction; the cluster-kind map fills in as sectors get read.
class Relocator {
 public:
  Relocator(PartInfo& part, DiskHandle& handle, ClusterKindMap& map, FatFillTable fill)
      : part_(part), handle_(handle), map_(map), g_(FatGeometryOf(part)), fill_(std::move(fill)) {}

  void Run(uint32_t n) {
    FileNode* node = LookupNode(part_, n);
    if (!node) return;
    // Directories are placed only by the scan search. Files fall back to neighbouring entries when
    // the scan finds nothing or their type lies outside 36 to 232.
    const bool is_dir = node->Kind() == NodeKind::DeletedDir;
    const uint8_t saved_type = node->type_code;
    const uint8_t type = saved_type == kTypeJar ? kTypeZip : saved_type;
    const uint32_t low = node->first_cluster & 0xFFFF;
    std::optional<uint32_t> chosen;
    bool tried = false;
    if (type >= 36 && type <= 232) {
      tried = true;
      chosen = ByScan(*node, n, type, low, is_dir);
    }
    (void)tried;
    if (!chosen && !is_dir) chosen = ByNeighbours(*node, n, type, low);
    if (!chosen) return;
    node = LookupNode(part_, n);
    if (!node) return;
    node->first_cluster = *chosen;
    // Every node's startLba names its first cluster: files of no known type and directories
    // (which placeholders are matched against by LBA) must not keep the stale one.
    node->start_lba = g_.ClusterLba(*chosen);
  }

 private:
  // Free only when the entry lies in the loaded part of the table and is zero, so clusters past a
  // partly loaded table never become candidates.
  bool Free(uint64_t c) const {
    return FatEntryLoaded(part_.fat_table, false, c) && FatEntry(part_.fat_table, false, c) == 0;
  }

  // Returns the scan's code when one is known. Otherwise the sector is read and classified: dot
  // entries first, then the installed classifier, or 234 without one. The result is stored, so a
  // later call skips the read unless the stored code is 0.
  uint8_t SectorCode(uint64_t c) {
    uint8_t code = map_.Code(c);
    if (code != 0) return code;
    std::array<uint8_t, 512> sector{};
    ReadSectorsOrZero(handle_, g_.ClusterLba(c), 1, sector.data());
    if (DotEntriesAtStart(sector)) {
      code = kCodeFatDir;
    } else {
      const FatSectorClassifier classify = CurrentClassifier();
      code = classify ? classify(sector) : 234;
    }
    map_.SetCode(c, code);
    return code;
  }

  // Tries every cluster that shares the node's low half, k << 16 | low for k from 0 to
  // cluster_count / 65536. With low 0x1234 and 200,000 clusters these are 0x1234, 0x11234, 0x21234
  // and 0x31234. Each must be in the map, be free, and have a fitting sector code.
  std::optional<uint32_t> ByScan(const FileNode& node, uint32_t n, uint8_t type, uint32_t low,
                                 bool is_dir) {
    std::vector<uint32_t> candidates;
    for (uint64_t k = 0; k <= g_.cluster_count / 65536; ++k) {
      const uint64_t c = (k << 16) | low;
      if (!map_.Contains(c) || !Free(c)) continue;
      if (TypeFits(SectorCode(c), type)) candidates.push_back(static_cast<uint32_t>(c));
    }
    if (candidates.empty()) return std::nullopt;
    // A directory with several candidates takes the one whose ".." entry names the parent's first
    // cluster, else the first found. That cluster is 0 for a child of the root, as FAT stores it.
    if (is_dir) {
      if (candidates.size() == 1) return candidates.front();
      const FileNode* parent = LookupNode(part_, node.parent);
      const uint32_t parent_cluster =
          (parent && node.parent != NodeTable::kRoot) ? parent->first_cluster : 0;
      for (uint32_t c : candidates)
        if (map_.ParentOf(c) == parent_cluster) return c;
      return candidates.front();
    }
    // Content-checked types accept only a candidate whose data ends exactly at the file's size; if
    // none does, the node is left unrepaired.
    if (ContentChecked(type)) {
      for (uint32_t c : candidates)
        if (EndsExactlyAt(fill_, g_.ClusterLba(c), node.size)) return c;
      return std::nullopt;
    }
    // Candidates with data past the file's end in their last sector are dropped, unless that would
    // drop them all.
    std::vector<uint32_t> clean;
    for (uint32_t c : candidates)
      if (NoDataBeyondEnd(fill_, g_.ClusterLba(c), node.size)) clean.push_back(c);
    if (!clean.empty()) candidates.swap(clean);
    // A candidate that a neighbouring node also suggests wins. Otherwise the winner is the
    // candidate closest in cluster number to the suggestion of the neighbour nearest in time, with
    // earlier candidates winning ties.
    const std::vector<Neighbour> near = Neighbours(n, low, node.created);
    if (near.empty()) return candidates.front();
    for (uint32_t c : candidates)
      for (const Neighbour& nb : near)
        if (nb.cluster == c) return c;
    const int64_t target = near.front().cluster;
    uint32_t best = candidates.front();
    for (uint32_t c : candidates)
      if (std::llabs(int64_t{c} - target) < std::llabs(int64_t{best} - target)) best = c;
    return best;
  }

  // The content check needs the scan's fill table; a parse without one cannot make it.
  bool ContentChecked(uint8_t type) const { return fill_ && IsContentCheckedType(type); }

  // For content-checked types, takes the first neighbour in time order that ends exactly at the
  // file's size. Otherwise takes the first with no data past the end, else the neighbour nearest
  // in time.
  std::optional<uint32_t> ByNeighbours(const FileNode& node, uint32_t n, uint8_t type,
                                       uint32_t low) {
    const std::vector<Neighbour> near = Neighbours(n, low, node.created);
    if (near.empty()) return std::nullopt;
    if (ContentChecked(type)) {
      for (const Neighbour& nb : near)
        if (EndsExactlyAt(fill_, g_.ClusterLba(nb.cluster), node.size)) return nb.cluster;
      return std::nullopt;
    }
    for (const Neighbour& nb : near)
      if (NoDataBeyondEnd(fill_, g_.ClusterLba(nb.cluster), node.size)) return nb.cluster;
    return near.front().cluster;
  }

  // Walks node numbers outward from n (n+j, then n-j) up to 499 away. Each node's high half joined
  // to the low half is a candidate, if free; a deleted node with no high half gives nothing. E.g.
  // n 50, low 0x10, node 51 at 0x30456 gives 0x30010. The walk stops past four distinct clusters,
  // or beyond distance 100 with two.
  std::vector<Neighbour> Neighbours(uint32_t n, uint32_t low, uint32_t created) {
    std::vector<Neighbour> list;
    const uint32_t next = TableOf(part_).nextNumber();
    auto consider = [&](int64_t m) {
      if (m <= NodeTable::kRoot || m >= next) return;
      const FileNode* other = LookupNode(part_, static_cast<uint32_t>(m));
      if (!other) return;
      const uint32_t high = other->first_cluster & 0x0FFF0000;
      if (other->IsDeleted() && high == 0) return;
      const uint32_t c = high | low;
      if (!Free(c)) return;
      const uint32_t distance =
          other->created > created ? other->created - created : created - other->created;
      for (Neighbour& nb : list) {
        if (nb.cluster == c) {
          nb.distance = std::min(nb.distance, distance);
          return;
        }
      }
      list.push_back({c, distance});
    };
    for (int64_t j = 0; j < 500; ++j) {
      consider(int64_t{n} + j);
      if (j != 0) consider(int64_t{n} - j);
      if (list.size() > 4 || (j > 100 && list.size() > 1)) break;
    }
    // The stable sort keeps discovery order, nearer node numbers first, among equal time gaps.
    std::stable_sort(list.begin(), list.end(), [](const Neighbour& a, const Neighbour& b) {
      return a.distance < b.distance;
    });
    return list;
  }

  PartInfo& part_;
  DiskHandle& handle_;
  ClusterKindMap& map_;
  FatGeometry g_;
  FatFillTable fill_;
};

// The language file's "%u of %u" text with the two numbers put in; the text is outside
// input, so it is never used as a format string.
std::u16string FillCounts(std::u16string text, uint64_t index, uint64_t count) {
  // Replaces at most two "%u" in order, so "%u of %u" with 3 and 10 gives "3 of 10". With fewer
  // placeholders the extra values are dropped.
  for (uint64_t value : {index, count}) {
    const size_t at = text.find(u"%u");
    if (at == std::u16string::npos) break;
    text.replace(at, 2, Utf8ToUtf16(std::to_string(value)));
  }
  return text;
}

// The last sector of a file and the fill value its end gives.
std::pair<uint64_t, uint8_t> LastSector(uint64_t lba, uint64_t size) {
  // E.g. size 1000 at LBA 100: tail 488, last sector 101, fill 244. Size 1024: tail 0, last sector
  // 101, fill 255 for a full sector. Callers exclude size 0, whose last sector would lie before
  // lba.
  const uint64_t tail = size % 512;
  const uint64_t last = lba + size / 512 - (tail == 0 ? 1 : 0);
  return {last, tail == 0 ? uint8_t{255} : static_cast<uint8_t>((tail + 1) / 2)};
}

// The lock guards the shared classifier. CurrentClassifier hands out a copy, so classifying itself
// runs outside the lock.
std::mutex& ClassifierLock() {
  static std::mutex lock;
  return lock;
}
FatSectorClassifier& Classifier() {
  static FatSectorClassifier classifier;
  return classifier;
}

}  // namespace

// True only when the table holds the file's last sector with exactly the expected fill. So a file
// whose final bytes are zeros fails, and no table or size 0 gives false.
bool EndsExactlyAt(const FatFillTable& table, uint64_t lba, uint64_t size) {
  if (!table || size == 0) return false;
  const auto [last, expected] = LastSector(lba, size);
  const auto value = table(last);
  return value && *value == expected;
}

// False only on evidence: the last sector is known and holds data past the file's end. No table,
// size 0, a whole-sector size or an unknown sector all give true.
bool NoDataBeyondEnd(const FatFillTable& table, uint64_t lba, uint64_t size) {
  if (!table || size == 0 || size % 512 == 0) return true;
  const auto [last, expected] = LastSector(lba, size);
  const auto value = table(last);
  return !value || *value <= expected;
}

void SetFatSectorClassifier(FatSectorClassifier classifier) {
  std::lock_guard<std::mutex> guard(ClassifierLock());
  Classifier() = std::move(classifier);
}

FatSectorClassifier CurrentClassifier() {
  std::lock_guard<std::mutex> guard(ClassifierLock());
  return Classifier();
}

// Only hits on a cluster's first sector count. With first_data 1000 and spc 8, a hit at 1016 is
// cluster 4 and one at 1017 is skipped. Clusters at or above kMaxClusters stay out of the map and
// out of ByScan's reach; with spc 0 the map stays empty.
ClusterKindMap::ClusterKindMap(const FatGeometry& g, std::span<const ScanHitCode> hits) {
  if (g.spc == 0) return;
  codes_.assign(std::min<uint64_t>(g.cluster_count + 2, kMaxClusters), 0);
  for (const ScanHitCode& hit : hits) {
    if (hit.lba < g.first_data || (hit.lba - g.first_data) % g.spc != 0) continue;
    const uint64_t c = (hit.lba - g.first_data) / g.spc + 2;
    if (!Contains(c)) continue;
    codes_[c] = hit.type_code;
    if (hit.type_code == kCodeFatDir && hit.summary) parents_[c] = hit.summary->parent_cluster;
  }
}

std::optional<uint32_t> ClusterKindMap::ParentOf(uint64_t c) const {
  auto it = parents_.find(c);
  if (it == parents_.end()) return std::nullopt;
  return it->second;
}

// Equal codes fit, as do any two legacy Office codes, an OpenXML sector for a ZIP node, and a
// raw-photo sector for a TIFF node. The sets are built once, on the first call.
bool TypeFits(uint8_t code, uint8_t type) {
  if (code == type) return true;
  static const std::array<uint8_t, 3> office = {CodeOf(u"a.doc"), CodeOf(u"a.xls"),
                                                CodeOf(u"a.ppt")};
  static const std::array<uint8_t, 3> openxml = {CodeOf(u"a.docx"), CodeOf(u"a.xlsx"),
                                                 CodeOf(u"a.pptx")};
  static const std::array<uint8_t, 8> raw = {CodeOf(u"a.cr2"), CodeOf(u"a.raw"), CodeOf(u"a.dng"),
                                             CodeOf(u"a.nef"), CodeOf(u"a.pef"), CodeOf(u"a.sr2"),
                                             CodeOf(u"a.mef"), CodeOf(u"a.orf")};
  auto in = [](auto& set, uint8_t v) {
    return v != 0 && std::find(set.begin(), set.end(), v) != set.end();
  };
  if (in(office, code) && in(office, type)) return true;
  if (type == kTypeZip && in(openxml, code)) return true;
  if (type == kTypeTif && in(raw, code)) return true;
  return false;
}

// Candidates are gathered before any repair: nodes from max(first, 1) below end whose cluster bits
// 16 to 27 are zero and which are not placeholders. A stop request is honoured before each node.
// Status is shown only for passes that include files.
void RelocateFat32Entries(PartInfo& part, DiskHandle& handle, ClusterKindMap& map, uint32_t first,
                          uint32_t end, bool includeFiles, const FsParseOptions& options) {
  if (part.fs_type != FsType::Fat32 && part.fs_type != FsType::RebuiltFat32) return;
  if (end <= NodeTable::kRoot) return;
  std::vector<uint32_t> candidates;
  for (uint32_t n = std::max<uint32_t>(first, 1); n < end; ++n) {
    const FileNode* node = LookupNode(part, n);
    if (!node || (node->first_cluster & 0x0FFF0000) != 0 || IsPlaceholderName(*node)) continue;
    const NodeKind kind = node->Kind();
    if (kind == NodeKind::DeletedDir || (includeFiles && kind == NodeKind::DeletedFile))
      candidates.push_back(n);
  }
  Relocator relocator(part, handle, map,
                      options.context ? options.context->fat_fill : FatFillTable{});
  const bool show = includeFiles && options.show_status;
  const std::u16string caption = show ? GetText(u"RelocationFile") : u"";
  const std::u16string progress = show ? GetText(u"RelocationFileNum") : u"";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (options.StopRequested()) return;
    if (show) options.PostStatus(caption, FillCounts(progress, i + 1, candidates.size()));
    relocator.Run(candidates[i]);
  }
}

}  // namespace salvor

// The end-of-scan steps that turn carved hits into found files: sizes for hits whose type
// has no size rule, removal of hits inside a larger one of the same type, the generated
// names and the type folders of the carved-file table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "carving/carved_hit.h"
#include "carving/hit_entry.h"
#include "results/file_node.h"

namespace salvor {

struct PartInfo;
class NodeTable;

// The longest size the distance to the next hit may give, in sectors (1.75 GiB).
inline constexpr uint64_t kUnknownSizeLimitSectors = 3'686'400;
// Names on the file systems recovered files are written to hold 255 bytes of UTF-8.
inline constexpr size_t kCarvedNameLimitBytes = 255;

// Hits without a size (and a file-type code) get the distance to the next hit that is not
// a mark inside a file, or to `region_end` when none follows, at most 1.75 GiB. The last
// hit of the list is left alone: its successor is not known yet.
void ResolveUnknownSizes(HitList& hits, uint64_t region_end);

// File-type hits at the start of a file a parsed file system already lists lose their
// code (kNoTypeCode).
void DiscardKnownStarts(HitList& hits, const std::function<bool(uint64_t lba)>& known_start);

// A sized hit lying wholly inside an earlier sized hit of the same code is removed.
void SuppressNestedHits(HitList& hits);

// Whether a code passes while the scan looks only for photo and video fragments.
bool FragmentFilterPasses(uint32_t code, bool fragment_mode);

// The folder a carved file of `code` is listed under: the office group folders for
// documents, the type's own folder otherwise.
uint32_t CarvedFolderOf(uint32_t code);

// The generated name: the naming texts (for documents, photos and songs), then the
// sector in hexadecimal and the type's extension. Nothing for executables, which are
// never listed. Names fit kCarvedNameLimitBytes and never start with ".".
std::optional<std::u16string> MakeCarvedName(uint32_t code, uint64_t lba,
                                             const FileAnnotation* note);

// Adds carved files to one carved-file table through `insert`; it remembers the last mov
// it added, since the same movie may be reported twice in a row.
class CarvedFileAdder {
 public:
  using Insert = std::function<uint32_t(FileNode node)>;
  explicit CarvedFileAdder(Insert insert) : insert_(std::move(insert)) {}

  // False when the hit is not added (an executable, the mov just added, a refused insert).
  bool AddHitAsFile(uint32_t code, uint64_t lba, uint64_t size,
                    const std::shared_ptr<const HitAnnotation>& note);
  // Every file-type hit that is neither waiting nor rejected and that `pass` keeps (all
  // when empty).
  void AddHitsAsFiles(const HitList& hits, const std::function<bool(uint32_t code)>& pass = {});
  void Reset() { have_mov_ = false; }

 private:
  Insert insert_;
  bool have_mov_ = false;
  uint64_t last_mov_ = 0;
};

// Category and type folders of a carved-file table that hold nothing are hidden.
void RemoveEmptyTypeFolders(NodeTable& table);

}  // namespace salvor

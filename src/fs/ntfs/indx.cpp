// INDX records found by the scan and the index-found file list.
#include "fs/ntfs/indx.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/diagnostics.h"
#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "carving/catalogue.h"
#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/ntfs_layout.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// An index entry up to the name of its $FILE_NAME key.
constexpr size_t kEntryFixed = ntfs_index_entry::kKey + ntfs_file_name::kName;

// A view of one index entry at offset `pos` in record `r`. The accessors read little-endian fields
// of the entry header and of its $FILE_NAME key. Callers move to the next entry by adding Length()
// to `pos`.
struct IndxEntry {
  std::span<const uint8_t> r;
  size_t pos;

  // Where a field of the $FILE_NAME key lies in the record.
  size_t Key(size_t field) const { return pos + ntfs_index_entry::kKey + field; }

  // Only the first four bytes of the file reference are read, so the record number is its low 32
  // bits. Parent() does the same with the key's parent reference.
  uint32_t Record() const { return Le32(r, pos + ntfs_index_entry::kFileReference); }
  uint16_t Length() const { return Le16(r, pos + ntfs_index_entry::kLength); }
  uint16_t Flags() const { return Le16(r, pos + ntfs_index_entry::kFlags); }
  uint32_t Parent() const { return Le32(r, Key(ntfs_file_name::kParentReference)); }
  uint64_t Created() const { return Le64(r, Key(ntfs_file_name::kCreationTime)); }
  uint64_t Modified() const { return Le64(r, Key(ntfs_file_name::kModificationTime)); }
  uint64_t Allocated() const { return Le64(r, Key(ntfs_file_name::kAllocatedSize)); }
  uint64_t RealSize() const { return Le64(r, Key(ntfs_file_name::kDataSize)); }
  uint32_t Attributes() const { return Le32(r, Key(ntfs_file_name::kFileAttributes)); }
  uint8_t NameLength() const {
    return static_cast<uint8_t>(LeUint(r, Key(ntfs_file_name::kNameLength), 1));
  }
  uint8_t Namespace() const {
    return static_cast<uint8_t>(LeUint(r, Key(ntfs_file_name::kNamespace), 1));
  }
  // Zero once `pos` reaches or passes the record's end, so the walks that compare it with
  // kEntryFixed stop there instead of reading out of range.
  size_t Remaining() const { return pos < r.size() ? r.size() - pos : 0; }
  // Flag values above 1 include the last-entry marker (2) as well as damaged values, so every walk
  // ends at the entry that carries one.
  bool FlagsUsable() const { return Flags() <= 1; }
  // The name lies wholly inside both the entry and the record.
  bool NameFits() const {
    // Two bytes per UTF-16 unit: a name of 10 units needs kEntryFixed + 20 bytes, both inside the
    // entry's own length and inside what is left of the record.
    const size_t need = kEntryFixed + 2 * size_t{NameLength()};
    return need <= Length() && need <= Remaining();
  }
  // Reads NameLength() units with no bound check of its own. Both paths that reach it through
  // EntryNode test NameFits() first.
  std::u16string Name() const {
    std::u16string name(NameLength(), u'\0');
    for (size_t i = 0; i < name.size(); ++i)
      name[i] = static_cast<char16_t>(Le16(r, pos + kEntryFixed + 2 * i));
    return name;
  }
};

// Needs a whole 4096-byte record that starts with "INDX". The entries offset counts from the index
// header, so the header offset is added. The sum is done in 64 bits so a huge offset cannot wrap,
// and the first entry's fixed part must lie inside the record.
std::optional<size_t> FirstEntry(std::span<const uint8_t> r) {
  if (r.size() < kIndxRecordSize || std::memcmp(r.data(), "INDX", 4) != 0) return std::nullopt;
  const uint64_t first =
      ntfs_index_record::kIndexHeader +
      uint64_t{Le32(r, ntfs_index_record::kIndexHeader + ntfs_index_header::kEntriesOffset)};
  if (first + kEntryFixed > kIndxRecordSize) return std::nullopt;
  return static_cast<size_t>(first);
}

// The parent comes from the caller's directory key rather than from the entry. The kind comes only
// from the directory attribute bit, and the type code is guessed from the name's form.
FileNode EntryNode(const IndxEntry& e, uint32_t parent) {
  FileNode node;
  node.number = e.Record();
  node.parent = parent;
  node.name = e.Name();
  node.created = PackFileTime(e.Created());
  node.modified = PackFileTime(e.Modified());
  node.size = e.RealSize();
  node.SetKind((e.Attributes() & ntfs_file_name::kDirectoryAttribute) ? NodeKind::Dir
                                                                      : NodeKind::File);
  node.type_code = static_cast<uint8_t>(TypeCodeFromName(*node.name));
  return node;
}

// The common parent of the record's named entries; nullopt when they disagree, repeat a
// record number or name none.
std::optional<uint32_t> DirectoryKey(std::span<const uint8_t> r, size_t first) {
  std::optional<uint32_t> key;
  // Record number of the last non-DOS named entry, used to reject a record that names the same
  // file twice in a row.
  uint32_t previous = 0;
  for (IndxEntry e{r, first}; e.Remaining() > kEntryFixed;) {
    if (!e.FlagsUsable()) break;
    if (e.Namespace() <= 3 && e.NameLength() != 0) {
      // A DOS name is a second entry of the file just named, often right behind it.
      const uint32_t record = e.Record();
      // Record 0 is refused. A repeat of the previous record is allowed only for a DOS (namespace
      // 2) entry. For example, record 40 in namespace 1 followed by 40 in namespace 2 passes,
      // while 40 in namespace 1 twice returns nullopt.
      if (record == 0 || (record == previous && e.Namespace() != 2)) return std::nullopt;
      if (!key) {
        // A parent of 0 on the first named entry means the record has no usable directory key.
        if (e.Parent() == 0) return std::nullopt;
        key = e.Parent();
      } else if (e.Parent() != *key) {
        return std::nullopt;
      }
      if (e.Namespace() != 2) previous = record;
    }
    const size_t len = e.Length();
    // A zero length would never advance, and a length past the record would read out of range, so
    // either one ends the walk with the key found so far.
    if (len == 0 || len > e.Remaining()) break;
    e.pos += len;
  }
  return key;
}

// Tests bytes at a guessed offset for a deleted entry: a nonzero record, the directory's parent, a
// name that fits, a length that is a multiple of 8, usable flags and a valid namespace. The sizes
// must be both zero, or have a nonzero real size at most 8 below the allocated size. Real 1000
// with allocated 1008 passes; real 1000 with allocated 4096 fails.
bool SlackEntryPlausible(const IndxEntry& e, uint32_t key) {
  if (e.Remaining() < kEntryFixed) return false;
  if (e.Record() == 0 || e.Parent() != key) return false;
  if (!e.NameFits() || e.Length() % 8 != 0) return false;
  if (!e.FlagsUsable() || e.Namespace() > 3) return false;
  const uint64_t real = e.RealSize();
  const uint64_t allocated = e.Allocated();
  if (real == 0 && allocated == 0) return true;
  return real != 0 && real <= allocated && allocated - real <= 8;
}

}  // namespace

// The array holds nine 16-bit words: the sequence number, then one saved word for each of the
// eight sectors. Every sector end is compared before any byte is written, so a mismatch returns
// false with the record untouched.
bool CheckIndxRecord(std::span<uint8_t> r) {
  if (r.size() < kIndxRecordSize) return false;
  if (Le16(r, ntfs_index_record::kUsaOffset) != ntfs_index_record::kUpdateSequenceArray ||
      Le16(r, ntfs_index_record::kUsaCount) != 9)
    return false;
  const uint16_t usn = Le16(r, ntfs_index_record::kUpdateSequenceArray);
  for (size_t s = 1; s <= 8; ++s)
    if (Le16(r, s * kSectorSize - 2) != usn) return false;
  for (size_t s = 1; s <= 8; ++s) {
    // Saved word s, at offset kUpdateSequenceArray + 2·s, replaces the sequence number in the last
    // two bytes of sector s.
    r[s * kSectorSize - 2] = r[ntfs_index_record::kUpdateSequenceArray + 2 * s];
    r[s * kSectorSize - 1] = r[ntfs_index_record::kUpdateSequenceArray + 2 * s + 1];
  }
  return true;
}

// Unlike DirectoryKey, this returns the parent of the first named entry without checking that the
// later entries agree. A first named entry whose name does not fit ends the search with nullopt.
std::optional<uint32_t> IndxRecordParent(std::span<const uint8_t> r) {
  auto first = FirstEntry(r);
  if (!first) return std::nullopt;
  for (IndxEntry e{r.first(kIndxRecordSize), *first}; e.Remaining() >= kEntryFixed;) {
    if (!e.FlagsUsable()) break;
    if (e.Namespace() <= 3 && e.NameLength() != 0) {
      if (!e.NameFits()) break;
      return e.Parent();
    }
    const size_t len = e.Length();
    if (len == 0 || len > e.Remaining()) break;
    e.pos += len;
  }
  return std::nullopt;
}

// `hit` is changed only when a parent was found.
bool IndxHitParent(std::span<const uint8_t> record, NtfsScanHit& hit) {
  auto parent = IndxRecordParent(record);
  if (!parent) return false;
  hit.indx_parent = *parent;
  return true;
}

// Works in three steps. DirectoryKey must first accept the whole record and give the directory. A
// walk of the live entries then collects the named ones, and an 8-byte-step scan of the bytes
// behind them recovers deleted ones.
std::optional<IndxListing> ListIndxRecord(std::span<const uint8_t> record) {
  auto first = FirstEntry(record);
  if (!first) return std::nullopt;
  const std::span<const uint8_t> r = record.first(kIndxRecordSize);
  auto key = DirectoryKey(r, *first);
  if (!key) return std::nullopt;
  IndxListing out;
  out.parent = *key;

  IndxEntry e{r, *first};
  while (e.Remaining() > kEntryFixed) {
    if (!e.FlagsUsable()) break;
    const uint8_t ns = e.Namespace();
    // DOS-namespace entries are not listed; only names from namespaces 0, 1 and 3 become nodes.
    if (ns != 2 && ns <= 3) {
      // A disagreeing or nameless entry ends the live list but keeps what was already gathered.
      if (e.Parent() != *key || e.NameLength() == 0) break;
      // A damaged length must not carry the name past the entry or the record.
      if (!e.NameFits()) break;
      out.live.push_back(EntryNode(e, *key));
    }
    const size_t len = e.Length();
    if (len == 0 || len > e.Remaining()) break;
    e.pos += len;
    // The walk also ends when the bytes left cannot hold another fixed part. Either way, `e.pos`
    // marks where the slack scan starts.
    if (e.Remaining() < kEntryFixed + 1) break;
  }

  // Deleted entries keep their bytes behind the last live one, on 8-byte boundaries.
  for (size_t q = (e.pos + 7) & ~size_t{7}; q + kEntryFixed <= kIndxRecordSize;) {
    IndxEntry s{r, q};
    if (SlackEntryPlausible(s, *key) && s.Namespace() != 2 && s.NameLength() != 0) {
      out.slack.push_back(EntryNode(s, *key));
      q += s.Length();  // at least 82: the name fits inside it
    } else {
      // Not an entry here, so the scan tries the next 8-byte boundary until the record's end.
      q += 8;
    }
  }
  return out;
}

// Directories and types with no minimum are never wanted. The size must be strictly above the
// minimum, so a file exactly at the minimum is dropped unless it is 4 GiB or more.
bool IndexedFileWanted(const FileNode& node) {
  if (node.IsDir()) return false;
  auto minimum = IndexedFileMinimum(node.type_code);
  if (!minimum) return false;
  return node.size > *minimum || node.size >= (uint64_t{1} << 32);
}

// Wanted live and slack nodes go into one batch that is appended in a single call. When the record
// cannot be listed or nothing is wanted, the list is not touched and 0 is returned.
uint32_t ProcessIndxHit(std::span<const uint8_t> record, IndxFileList& list) {
  auto listing = ListIndxRecord(record);
  if (!listing) return 0;
  std::vector<FileNode> wanted;
  for (FileNode& node : listing->live)
    if (IndexedFileWanted(node)) wanted.push_back(std::move(node));
  for (FileNode& node : listing->slack) {
    if (!IndexedFileWanted(node)) continue;
    Trace(FormatA("Indx find other: %u %u   FileSize: %llu   %s\t\t ", node.parent, node.number,
                  static_cast<unsigned long long>(node.size), Utf16ToUtf8(*node.name).c_str()));
    wanted.push_back(std::move(node));
  }
  if (wanted.empty()) return 0;
  for (FileNode& node : wanted) node.SetKind(NodeKind::File);
  const auto count = static_cast<uint32_t>(wanted.size());
  list.AppendAll(std::move(wanted));
  return count;
}

namespace {

// The folder of the carved-file partition where the carving files a type: office
// documents of both generations share one folder per application.
uint32_t CarvedFolderOf(uint32_t code) {
  // Each pair of codes maps to one folder; any other code is its own folder number.
  switch (code) {
    case 36:
    case 37:
      return kTypeWordFolder;
    case 87:
    case 38:
      return kTypeExcelFolder;
    case 90:
    case 89:
      return kTypePptFolder;
    default:
      return code;
  }
}

}  // namespace

// Works on a copy of the list. For each typed file, the children of its folder are tried in order,
// and the first child with an equal size lends its start_lba. Unpaired files are dropped when the
// list is replaced.
uint32_t MatchIndxFilesBySize(PartInfo& carved, IndxFileList& list) {
  std::vector<FileNode> files = list.Copy();
  std::vector<FileNode> paired;
  for (FileNode& f : files) {
    if (f.type_code == 0) continue;
    const FileNode* folder = LookupNode(carved, CarvedFolderOf(f.type_code));
    if (!folder) continue;
    for (uint32_t c : folder->children) {
      const FileNode* child = LookupNode(carved, c);
      if (!child || child->size != f.size) continue;
      f.start_lba = child->start_lba;
      paired.push_back(std::move(f));
      break;
    }
  }
  Trace(FormatA("Indx find %u files, file size match %u file ", static_cast<uint32_t>(files.size()),
                static_cast<uint32_t>(paired.size())));
  const uint32_t count = static_cast<uint32_t>(paired.size());
  list.Replace(std::move(paired));
  return count;
}

// The sector count rounds up: a size of kSectorSize + 1 gives 2 sectors, and a size of 0 gives 0.
void SetSingleExtent(FileNode& node) {
  Run run;
  run.start_lba = node.start_lba;
  run.sectors = (node.size + kSectorSize - 1) / kSectorSize;
  SetNodeExtents(node, RunList{run});
}

// A file the volume already holds (same number, parent, size and type) is only marked used. One
// created outside the volume's live time range stays listed. Each other file is added as deleted
// with its number cleared and marked used even when AddNode returns 0, so it leaves the list
// either way.
uint32_t AddIndxFiles(PartInfo& part, IndxFileList& list) {
  if (!list.Enabled()) return 0;
  std::vector<FileNode> files = list.Copy();
  if (files.empty()) return 0;
  std::vector<bool> used(files.size(), false);
  uint32_t added = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileNode& f = files[i];
    if (const FileNode* known = f.number ? LookupNode(part, f.number) : nullptr;
        known && known->parent == f.parent && known->size == f.size &&
        known->type_code == f.type_code) {
      used[i] = true;
      continue;
    }
    if (f.created < part.live_time_min || f.created > part.live_time_max) continue;
    FileNode node = f;
    node.number = 0;
    node.SetKind(NodeKind::DeletedFile);
    SetSingleExtent(node);
    if (AddNode(part, std::move(node), false) != 0) ++added;
    used[i] = true;
  }
  if (added) Trace(FormatA("Add indx file now: %u ", added));
  const size_t taken = static_cast<size_t>(std::count(used.begin(), used.end(), true));
  if (taken == 0) return added;
  // Only the files of the copy are removed; files appended meanwhile stay.
  std::vector<FileNode> kept;
  for (size_t i = 0; i < files.size(); ++i)
    if (!used[i]) kept.push_back(std::move(files[i]));
  list.KeepAfterCopy(std::move(kept), files.size());
  Trace(FormatA("Clear indx file num: %u", static_cast<uint32_t>(taken)));
  return added;
}

uint32_t PlaceLeftoverIndxFiles(std::vector<PartInfo>& partitions, const std::u16string& devicePath,
                                IndxFileList& list) {
  // Take() empties the list, so a file that cannot be placed below is lost.
  std::vector<FileNode> files = list.Take();
  if (files.empty()) return 0;
  PartInfo* target = nullptr;
  for (PartInfo& p : partitions)
    if (p.fs_type == FsType::Ntfs && p.nodes && p.nodes->listing_mode == ListingMode::DeletedOnly) {
      target = &p;
      break;
    }
  if (!target)
    for (PartInfo& p : partitions)
      if (p.fs_type == FsType::Ntfs) {
        target = &p;
        break;
      }
  PartInfo fresh;
  const bool made = target == nullptr;
  if (made) {
    fresh.fs_type = FsType::Ntfs;
    fresh.fs_name = u"NTFS";
    fresh.label = GetText(u"OtherFile");
    fresh.description = fresh.label;
    fresh.device_path = devicePath;
    CreateRootAndLost(fresh);
    target = &fresh;
  }
  // A stable sort by parent groups each directory's files together and keeps their list order
  // within the group. As a result, each parent gets exactly one "Dir%08u" folder.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileNode& a, const FileNode& b) { return a.parent < b.parent; });
  uint32_t placed = 0;
  uint32_t dir = 0;
  std::optional<uint32_t> dirParent;
  for (FileNode& f : files) {
    if (!dirParent || *dirParent != f.parent) {
      dirParent = f.parent;
      dir = MakeDirectory(*target, NodeTable::kLost, Format16("Dir%08u", f.parent),
                          NodeKind::DeletedDir);
    }
    // When the folder could not be made, that parent's files are skipped.
    if (dir == 0) continue;
    f.number = 0;
    f.parent = dir;
    f.SetKind(NodeKind::DeletedFile);
    f.SetFilterMatch(false);
    SetSingleExtent(f);
    if (AddNode(*target, std::move(f), true) != 0) ++placed;
  }
  Trace(FormatA("Add indx file end: %u ", placed));
  // The new volume is appended only after it is filled. `target` points at the local `fresh`, and
  // `partitions` is not grown while it is in use.
  if (made) {
    LinkTree(fresh, true);
    partitions.push_back(std::move(fresh));
  }
  return placed;
}

}  // namespace salvor

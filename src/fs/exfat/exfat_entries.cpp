// Directory-entry tests and the entry-set walk.
#include "fs/exfat/exfat_entries.h"

#include "base/packed_time.h"
#include "fs/exfat/exfat_layout.h"
#include "fs/exfat/exfat_types.h"

namespace salvor {

using namespace exfat;

namespace {

// Names are kept below 260 characters, as a path component must be.
constexpr size_t kNameLimit = 259;
// Each name entry carries 15 UTF-16 units. Checked against kNameLimit, this caps a name at 255
// units: after 17 entries hold 255 units, an 18th would pass 259 and finishes the set instead.
constexpr size_t kNameChars = 15;

// Gives the 32-byte entry at `slot`, or an empty span when it does not lie wholly inside `data`.
// The test subtracts rather than adding `off + kEntrySize`, so it cannot overflow.
std::span<const uint8_t> EntryAt(std::span<const uint8_t> data, size_t slot) {
  const size_t off = slot * kEntrySize;
  if (off > data.size() || data.size() - off < kEntrySize) return {};
  return data.subspan(off, kEntrySize);
}

// These are the types kRun mode accepts: the live and deleted label, file, stream and name
// entries, plus the bitmap and up-case entries. End of directory and any other type stop such a
// walk.
bool IsKnownRunType(uint8_t t) {
  switch (t) {
    case kDeletedLabel:
    case kDeletedFile:
    case kDeletedStream:
    case kDeletedName:
    case kBitmap:
    case kUpcase:
    case kLabel:
    case kFile:
    case kStream:
    case kName:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsExfatLabelEntry(std::span<const uint8_t> entry) {
  if (entry.size() < kEntrySize || !IsLabelType(entry[0])) return false;
  const size_t count = entry[exfat_label_entry::kCharacterCount];
  if (count >= 16) return false;
  // Eleven characters fit the entry; a longer count leaves no room for the zeros.
  if (exfat_label_entry::kVolumeLabel + 2 * count > kEntrySize) return false;
  // Example: a count of 5 needs bytes 2..11 to hold five non-zero units and bytes 12..31 to be all
  // zero.
  for (size_t i = 0; i < count; ++i)
    if (Le16(entry, exfat_label_entry::kVolumeLabel + 2 * i) == 0) return false;
  for (size_t i = exfat_label_entry::kVolumeLabel + 2 * count; i < kEntrySize; ++i)
    if (entry[i] != 0) return false;
  return true;
}

bool IsExfatRootStart(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return false;
  // Slot 0 must be a valid label and slots 1 and 2 the bitmap and up-case entries. Slots 3..15
  // must then hold a complete set or a loose set.
  return IsExfatLabelEntry(EntryAt(sector, 0)) && TypeAt(sector, 1) == kBitmap &&
         TypeAt(sector, 2) == kUpcase && IsExfatDirEntries(3, sector);
}

// One pass tracks the open set. A file entry opens it with its secondary count, the first
// secondary must be a stream and the rest names. The set counts as complete when a name entry
// takes its last secondary.
bool IsExfatDirEntries(size_t firstSlot, std::span<const uint8_t> sector) {
  if (firstSlot >= kEntriesPerSector || sector.size() < 512) return false;
  bool inSet = false;
  bool expectStream = false;
  uint32_t remaining = 0;
  uint32_t files = 0;
  uint32_t streams = 0;
  bool complete = false;
  for (size_t slot = firstSlot; slot < kEntriesPerSector; ++slot) {
    const std::span<const uint8_t> e = EntryAt(sector, slot);
    const uint8_t t = e[exfat_entry::kEntryType];
    // End of directory stops the scan; what was seen before it still decides the result.
    if (t == kEndOfDir) break;
    // Bitmap and up-case entries are accepted only in their root-directory slots.
    if ((slot == 1 && t == kBitmap) || (slot == 2 && t == kUpcase)) continue;
    if (IsLabelType(t)) {
      if (inSet || !IsExfatLabelEntry(e)) return false;
      continue;
    }
    if (!inSet) {
      if (IsFileType(t)) {
        ++files;
        remaining = e[exfat_file_entry::kSecondaryCount];
        // A file entry with no secondaries opens no set.
        inSet = remaining > 0;
        expectStream = true;
        continue;
      }
      // Streams and names outside a set are pieces of a set begun in an earlier sector, so they
      // are passed over.
      if (IsStreamType(t) || IsNameType(t)) continue;
      return false;
    }
    if (expectStream) {
      if (!IsStreamType(t)) return false;
      if (slot != 0) ++streams;
      expectStream = false;
    } else {
      if (!IsNameType(t)) return false;
      // Only a name that takes the last secondary marks completion, so a set whose only secondary
      // is its stream never does.
      if (remaining == 1) complete = true;
    }
    if (--remaining == 0) inSet = false;
  }
  if (complete) return true;
  // With no complete set, one file and its stream mean a set cut by the sector's end (e.g. file in
  // slot 14, stream in 15, names in the next sector). The whole sector is then judged as a loose
  // set.
  if (files == 1 && streams == 1) return IsLooseExfatSet(sector);
  return false;
}

// Allows at most one file entry, followed by its stream unless it fills the last slot. A stream
// may sit only in slot 0 or right after that file. Every other slot must be a name entry, so a
// zero type rejects the sector.
bool IsLooseExfatSet(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return false;
  int fileSlot = -1;
  for (size_t slot = 0; slot < kEntriesPerSector; ++slot) {
    const uint8_t t = TypeAt(sector, slot);
    if (IsFileType(t)) {
      if (fileSlot >= 0) return false;
      fileSlot = static_cast<int>(slot);
      if (slot + 1 < kEntriesPerSector && !IsStreamType(TypeAt(sector, slot + 1))) return false;
    } else if (IsStreamType(t)) {
      if (slot != 0 && !(fileSlot >= 0 && static_cast<size_t>(fileSlot) + 1 == slot)) return false;
    } else if (!IsNameType(t)) {
      return false;
    }
  }
  return true;
}

uint32_t ExfatPackedTime(uint16_t time, uint16_t date) {
  // Two zero words mean no timestamp. Otherwise the date gives seven year bits from 1980, four
  // month bits and five day bits, and the time gives five hour bits, six minute bits and five bits
  // of two-second units. For example, time word 0x601D gives 12:00:58.
  if (date == 0 && time == 0) return 0;
  return PackTime(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                  (time >> 5) & 0x3F, (time & 0x1F) * 2);
}

size_t WalkExfatEntrySets(std::span<const uint8_t> data, ExfatWalkMode mode,
                          const std::function<bool(const ExfatEntrySet&)>& onSet) {
  // Only whole entries count; trailing bytes short of 32 are ignored.
  const size_t count = data.size() / kEntrySize;
  ExfatEntrySet set;
  bool open = false;
  uint32_t remaining = 0;
  size_t walked = 0;
  // Closes the set and hands it on; a false from onSet ends the walk.
  auto finish = [&]() {
    open = false;
    return onSet(set);
  };
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> e = EntryAt(data, i);
    const uint8_t t = e[exfat_entry::kEntryType];
    // kRun stops at the first unknown type. kDirectory stops only at end of directory, and other
    // unknown types fall through every branch below.
    if (mode == ExfatWalkMode::kRun ? !IsKnownRunType(t) : t == kEndOfDir) break;
    // This count includes an entry whose onSet call returns false, but not an entry whose type
    // stops the walk.
    walked = i + 1;
    if (IsFileType(t)) {
      // A new file entry starts afresh, and a set still open is dropped without reaching onSet.
      set = ExfatEntrySet{};
      open = true;
      remaining = e[exfat_file_entry::kSecondaryCount];
      set.deleted = t == kDeletedFile;
      set.directory = (Le16(e, exfat_file_entry::kFileAttributes) & kDirAttribute) != 0;
      set.created = ExfatPackedTime(Le16(e, exfat_file_entry::kCreateTime),
                                    Le16(e, exfat_file_entry::kCreateDate));
      set.modified = ExfatPackedTime(Le16(e, exfat_file_entry::kLastModifiedTime),
                                     Le16(e, exfat_file_entry::kLastModifiedDate));
    } else if (IsStreamType(t) && open) {
      set.has_stream = true;
      set.stream_flags = e[exfat_stream_entry::kGeneralSecondaryFlags];
      set.size = Le64(e, exfat_stream_entry::kValidDataLength);
      set.first_cluster = Le32(e, exfat_stream_entry::kFirstCluster);
      if (remaining != 0) --remaining;
    } else if (IsNameType(t) && open) {
      // A name about to pass the limit ends the set with the units gathered so far. The set's
      // remaining name entries are then skipped, since `open` is false.
      if (set.name.size() + kNameChars > kNameLimit) {
        if (set.name.empty()) break;
        remaining = 0;
        if (!finish()) break;
        continue;
      }
      for (size_t k = 0; k < kNameChars; ++k) {
        const char16_t c = static_cast<char16_t>(Le16(e, exfat_name_entry::kFileName + 2 * k));
        // A NUL unit ends this entry's share of the name.
        if (c == 0) break;
        set.name.push_back(c);
      }
      // Sets are finished only here, from a name entry, so a set with a stream but no name never
      // reaches onSet.
      if (remaining <= 1) {
        remaining = 0;
        if (!finish()) break;
      } else {
        --remaining;
      }
    }
  }
  return walked;
}

}  // namespace salvor

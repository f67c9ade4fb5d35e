// Summaries of loose FILE records and volume origins from found $MFT records.
#include "fs/ntfs/loose_record.h"

#include <cstring>

#include "base/packed_time.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"

namespace salvor {

// The function works on its own copy of the first record, so fix-ups never change the caller's
// bytes.
std::optional<LooseFileRecord> SummarizeFileRecord(std::span<const uint8_t> in, bool needsFixups) {
  if (in.size() < kMftRecordSize) return std::nullopt;
  std::vector<uint8_t> r(in.begin(), in.begin() + kMftRecordSize);
  if (needsFixups) ApplyFixups(r);
  if (std::memcmp(r.data(), "FILE", 4) != 0) return std::nullopt;
  LooseFileRecord out;
  // state keeps only the in-use and directory bits; kResident and kHasIndex are added further
  // down.
  out.state = static_cast<uint8_t>(Le16(r, ntfs_record::kFlags) &
                                   (ntfs_record::kInUse | ntfs_record::kDirectory));
  out.number = Le32(r, ntfs_record::kRecordNumber);

  auto si = FindAttr(r, kAttrStandardInfo);
  if (!si || Le16(r, *si + ntfs_resident::kValueOffset) > 512) return std::nullopt;
  auto si_value = ResidentValue(r, *si);
  if (!si_value || si_value->size() < 16) return std::nullopt;
  out.created = PackFileTime(Le64(*si_value, ntfs_std_info::kCreationTime));
  out.modified = PackFileTime(Le64(*si_value, ntfs_std_info::kModificationTime));

  bool named = false;
  std::optional<size_t> last_name;
  // The loop visits each $FILE_NAME in turn, and each step resumes the search at the end of the
  // current attribute.
  for (auto off = FindAttr(r, kAttrFileName); off;
       off = FindAttr(r, kAttrFileName, *off + Le32(r, *off + ntfs_attr::kLength))) {
    auto v = ResidentValue(r, *off);
    if (!v || v->size() < ntfs_file_name::kName) break;
    last_name = off;
    // parent comes from the last $FILE_NAME read, even when that name is not taken.
    out.parent = static_cast<uint32_t>(Le64(*v, ntfs_file_name::kParentReference));
    const size_t units = (*v)[ntfs_file_name::kNameLength];
    const uint8_t ns = (*v)[ntfs_file_name::kNamespace];
    if (units == 0 || ntfs_file_name::kName + 2 * units > v->size()) continue;
    // DOS names (namespace 2) are skipped, and a POSIX name (0) is taken only when no name has
    // been taken yet. A Win32 or Win32-and-DOS name (1 or 3) ends the loop, so it wins over the
    // names before it.
    if (ns == 2 || (ns == 0 && named)) continue;
    out.name.assign(units, u'\0');
    for (size_t i = 0; i < units; ++i)
      out.name[i] = static_cast<char16_t>(Le16(*v, ntfs_file_name::kName + 2 * i));
    named = true;
    if (ns == 1 || ns == 3) break;
  }
  if (!named) return std::nullopt;

  // The $DATA search starts at the last usable $FILE_NAME, since attributes are sorted by type.
  // Only the first unnamed $DATA is read.
  for (auto off = FindAttr(r, kAttrData, last_name); off;
       off = FindAttr(r, kAttrData, *off + Le32(r, *off + ntfs_attr::kLength))) {
    if (r[*off + ntfs_attr::kNameLength] != 0) continue;  // a named stream
    if (r[*off + ntfs_attr::kNonResident] != 0) {
      out.real_size = Le64(r, *off + ntfs_nonresident::kDataSize);
      out.allocated_size = Le64(r, *off + ntfs_nonresident::kAllocatedSize);
      if (auto pairs = MappingPairs(r, *off); pairs && !pairs->empty())
        out.mapping_pairs.assign(pairs->begin(), pairs->end());
      // A non-resident size that has high bits set and exceeds the allocation is cut to its low 32
      // bits.
      if ((out.real_size >> 32) != 0 && out.real_size > out.allocated_size)
        out.real_size &= 0xFFFFFFFFu;
    } else {
      out.state |= LooseFileRecord::kResident;
      auto v = ResidentValue(r, *off);
      out.real_size = v ? v->size() : 0;
    }
    break;
  }
  if (FindAttr(r, kAttrIndexAllocation)) out.state |= LooseFileRecord::kHasIndex;
  return out;
}

std::optional<LooseFileRecord> SummarizeFileRecordAt(DiskHandle& handle, uint64_t lba) {
  std::vector<uint8_t> r(kMftRecordSize);
  ReadMftRecord(handle, lba, r.data());
  return SummarizeFileRecord(r, false);
}

std::optional<VolumeOrigin> OriginFromMftRecords(const MftRecordGroup& group) {
  const auto& recs = group.records;
  if (!group.first_is_mft || recs.size() < 2) return std::nullopt;
  const LooseFileRecord& mirror = recs[1];
  uint64_t spc = 0;
  // Example: a mirror of 16384 bytes gives spc 32.
  if (mirror.real_size > 4096) {
    // The mirror holds four records in one cluster when clusters are 4 KiB or larger.
    spc = mirror.real_size / 512;
  } else {
    RunList runs;
    if (!DecodeRunList(mirror.mapping_pairs, runs) || runs.front().clusters == 0)
      return std::nullopt;
    // With smaller clusters the four mirror records fill 8 sectors, so the first run's cluster
    // count gives spc: 2 clusters mean 4 sectors per cluster.
    spc = 8 / runs.front().clusters;
  }
  if (spc == 0 || spc > 4096) return std::nullopt;
  const uint64_t count = recs.size();
  const LooseFileRecord* source = nullptr;
  // The $MFT's own runs are used when the group holds more records than the mirror would, which is
  // over spc / 2, or over 4 with small clusters. Otherwise the group is read as the mirror when
  // clusters are large or the group holds exactly four records.
  if ((spc > 7 && count > spc / 2) || (spc <= 7 && count > 4)) {
    source = &recs[0];  // the $MFT itself
  } else if (spc > 7 || count == 4) {
    source = &recs[1];  // the mirror: its record 1 describes $MFTMirr
  } else {
    return std::nullopt;
  }
  RunList runs;
  if (!DecodeRunList(source->mapping_pairs, runs) || runs.front().IsHole()) return std::nullopt;
  const int64_t lcn = runs.front().rel_lcn;
  // Bounding lcn by first_lba / spc keeps back no greater than first_lba. Example: lcn 786432 with
  // spc 8 puts the $MFT 6291456 sectors in, so a first_lba of 6293504 gives origin 2048.
  if (lcn < 0 || static_cast<uint64_t>(lcn) > group.first_lba / spc) return std::nullopt;
  const uint64_t back = static_cast<uint64_t>(lcn) * spc;
  if (back > group.first_lba) return std::nullopt;
  return VolumeOrigin{group.first_lba - back, static_cast<uint32_t>(spc)};
}

}  // namespace salvor

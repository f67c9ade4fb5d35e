// Volumes rebuilt from loose FILE records, and the live-file summary of a volume.
#include "fs/ntfs/rebuild.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "base/diagnostics.h"
#include "base/strings.h"
#include "base/texts.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// Rebuilds NTFS volumes from FILE records the sector scan found loose. Records lying exactly 2n
// sectors after a known volume's $MFT are taken first. The rest are split into groups whose sector
// gaps equal twice their record-number gaps. A group's origin comes from votes cast by directory
// records whose index clusters name their children, or else from a default $MFT place with
// 8-sector clusters. RebuildNtfsVolume then writes a boot sector carrying the cluster size and
// fills a node table, and SummarizeVolume records the live time span and data end.
constexpr size_t kGroupMinimum = 50;
// The assumed sector offset of $MFT from the volume start when nothing better is known.
constexpr uint64_t kDefaultMftLba = 0x600000;
constexpr uint32_t kDefaultSpc = 8;
// A group found during the scan needs more than this many records.
constexpr size_t kDuringScanMinimum = 255;
// EstimateClusterSize examines at most this many qualifying records.
constexpr size_t kClusterSamples = 4096;
// An index entry up to the name of its $FILE_NAME key.
constexpr size_t kIndexEntryName = ntfs_index_entry::kKey + ntfs_file_name::kName;

void MissingRecord(uint64_t lba) {
  Trace(FormatA("NTFS rebuilding: the FILE-record hit at sector %llu has no record",
                static_cast<unsigned long long>(lba)));
}

// Whether the default layout ($MFT at sector 0x600000 of the volume) puts the origin of
// the group's first record before the device.
std::optional<uint64_t> DefaultOrigin(const NtfsScanHit& first) {
  // E.g. record 100 at sector 7340032 gives back = 200 + 6291456, so origin 1048376; a hit without
  // a record counts as record 0.
  const uint64_t back = 2 * uint64_t{first.record ? first.record->number : 0} + kDefaultMftLba;
  if (first.lba < back) return std::nullopt;
  return first.lba - back;
}

// Record numbers of the entries of one index cluster, or nothing without "INDX".
std::vector<uint32_t> IndexClusterRecords(std::span<const uint8_t> c) {
  std::vector<uint32_t> out;
  // Needs at least 0x1C bytes and the "INDX" magic.
  if (c.size() < 0x1C || std::memcmp(c.data(), "INDX", 4) != 0) return out;
  size_t pos = ntfs_index_record::kIndexHeader +
               size_t{Le32(c, ntfs_index_record::kIndexHeader + ntfs_index_header::kEntriesOffset)};
  while (pos < c.size() && c.size() - pos >= kIndexEntryName) {
    const uint16_t len = Le16(c, pos + ntfs_index_entry::kLength);
    const uint16_t flags = Le16(c, pos + ntfs_index_entry::kFlags);
    // Flags above 1 or a zero length end the walk; a zero length would never advance pos.
    if (flags > 1 || len == 0) break;
    // E.g. a five-unit name needs kIndexEntryName + 10 bytes.
    const size_t name_bytes =
        kIndexEntryName + 2 * size_t{c[pos + ntfs_index_entry::kKey + ntfs_file_name::kNameLength]};
    // An entry whose name would run past it or the cluster ends the walk.
    if (name_bytes > len || name_bytes > c.size() - pos) break;
    // Namespaces 0 to 3 are accepted, and the low 32 bits of the file reference are kept.
    if (c[pos + ntfs_index_entry::kKey + ntfs_file_name::kNamespace] <= 3)
      out.push_back(Le32(c, pos + ntfs_index_entry::kFileReference));
    if (len > c.size() - pos) break;
    pos += len;
  }
  return out;
}

// The loose records that carry on the $MFT of an NTFS volume already in `partitions`: a
// record numbered n lies 2n sectors after that $MFT's first sector. After a quick format
// the new $MFT is shorter than the old one, and the old records behind it are exactly
// these. Their origin and cluster size are the volume's own, so, unlike a group found by
// guesswork, they need no minimum count. Each anchored set is taken out of `files`.
std::vector<std::pair<size_t, std::vector<NtfsScanHit>>> TakeAnchoredRecords(
    std::vector<NtfsScanHit>& files, std::span<const PartInfo> partitions) {
  std::vector<std::pair<size_t, std::vector<NtfsScanHit>>> out;
  for (size_t p = 0; p < partitions.size(); ++p) {
    const PartInfo& part = partitions[p];
    // Volumes without a real length, such as those RebuildNtfsVolume makes, give no anchor.
    if (part.fs_type != FsType::Ntfs || part.sector_count >= kUnboundedSectors) continue;
    const uint32_t spc = NtfsSectorsPerCluster(part);
    if (spc == 0) continue;
    const uint64_t mft_lcn = Le64(part.boot_sector, ntfs_boot::kMftLcn);
    // The $MFT LCN must fall inside the volume.
    if (mft_lcn >= part.sector_count / spc) continue;
    const uint64_t mft = part.start_lba + mft_lcn * spc;
    const uint64_t end = part.start_lba + part.sector_count;
    std::vector<NtfsScanHit> anchored;
    // Matches are removed from files, so the grouping that follows never builds them again.
    std::erase_if(files, [&](const NtfsScanHit& h) {
      if (!h.record || h.record->name.empty() || h.lba < mft || h.lba >= end) return false;
      // E.g. with $MFT at 6293504, record 40000 anchors only at 6373504.
      if (h.lba - mft != 2 * uint64_t{h.record->number}) return false;
      anchored.push_back(h);
      return true;
    });
    if (!anchored.empty()) out.emplace_back(p, std::move(anchored));
  }
  return out;
}

}  // namespace

void SummarizeVolume(PartInfo& part) {
  NodeTable& table = TableOf(part);
  uint32_t tmin = 0, tmax = 0;
  uint64_t data_end = 0;
  // Records below 6 are skipped and only file nodes count. tmin is the earliest non-zero creation
  // time, tmax the latest creation or modification, and data_end the highest start sector.
  for (uint32_t n = 6; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || node->Kind() != NodeKind::File) continue;
    if (node->created && (tmin == 0 || node->created < tmin)) tmin = node->created;
    tmax = std::max({tmax, node->created, node->modified});
    data_end = std::max(data_end, node->start_lba);
  }
  part.live_time_min = tmin;
  part.live_time_max = tmax;
  part.data_start_lba = part.start_lba;
  // FAT32 takes the volume's end as its data end; other types take the highest file start.
  part.data_end_lba = part.fs_type == FsType::Fat32 ? part.start_lba + part.sector_count : data_end;
}

std::optional<MftHitGroup> NextMftGroup(std::span<const NtfsScanHit> hits, size_t& start) {
  // Searches only while at least 50 hits remain; start is left where the scan stopped, so the next
  // call resumes there.
  while (start < hits.size() && hits.size() - start >= kGroupMinimum) {
    const size_t a = start;
    if (!hits[a].record) {
      MissingRecord(hits[a].lba);
      start = a + 1;
      continue;
    }
    const uint64_t lba_a = hits[a].lba;
    const uint32_t num_a = hits[a].record->number;
    size_t i = a + 1;
    for (; i < hits.size(); ++i) {
      if (!hits[i].record) {
        MissingRecord(hits[i].lba);
        break;
      }
      // A hit joins when its sector distance from the group's first hit equals twice its
      // record-number distance, in 32-bit arithmetic; e.g. first at 1000 numbered 10, a hit at
      // 1040 numbered 30 gives 40 and 40.
      const uint32_t dl = static_cast<uint32_t>(hits[i].lba - lba_a);
      const uint32_t dn = static_cast<uint32_t>(2u * (hits[i].record->number - num_a));
      if (dl != dn) break;
    }
    start = i;
    // Only runs of more than 50 hits are returned; shorter ones are dropped and the search goes
    // on.
    if (i - a > kGroupMinimum) return MftHitGroup{a, i - a};
  }
  return std::nullopt;
}

size_t MinimumGroupSize(size_t known) {
  // E.g. 5 known partitions need groups of 250, up to 2 need 128, and over 20 need 1024.
  if (known <= 2) return 128;
  if (known <= 20) return 50 * known;
  return 1024;
}

uint32_t EstimateClusterSize(std::span<const NtfsScanHit> group) {
  std::map<uint64_t, uint64_t> histogram;  // sectors -> count
  uint64_t samples = 0;
  size_t examined = 0;
  for (const NtfsScanHit& hit : group) {
    if (examined >= kClusterSamples) break;
    const LooseFileRecord* r = hit.record.get();
    // Only records whose low state bits are 1 and that carry runs are examined.
    if (!r || (r->state & 3) != 1 || r->mapping_pairs.empty()) continue;
    ++examined;
    const uint64_t a = r->allocated_size, real = r->real_size;
    if (a < 512 || a % 512 != 0 || a <= real || real == 0) continue;
    // Slack from the last whole sector of the data to the allocation end, in sectors; e.g.
    // allocated 8192 and real 5000 give (8192 - 4608) / 512 = 7, rounded up to 8. Values up to 512
    // round to a power of two.
    uint64_t sectors = (a - (real & ~uint64_t{511})) / 512;
    if (sectors <= 512) sectors = std::bit_ceil(sectors);
    ++histogram[sectors];
    ++samples;
  }
  if (samples == 0) return 0;
  // With fewer than 128 samples, the largest value seen wins. Otherwise it is the largest value
  // held by at least 5% of the samples, or 0 when none is.
  uint64_t estimate = histogram.rbegin()->first;
  if (samples >= 128) {
    estimate = 0;
    for (auto it = histogram.rbegin(); it != histogram.rend(); ++it)
      if (it->second * 20 >= samples) {
        estimate = it->first;
        break;
      }
  }
  return estimate > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(estimate);
}

std::optional<uint64_t> OriginVotes::Leader(uint64_t minimumVotes) const {
  if (candidates_.empty()) return std::nullopt;
  // Pairs compare by votes, then origin, so a tie goes to the larger origin.
  auto best = std::max_element(candidates_.begin(), candidates_.end());
  if (best->first < minimumVotes) return std::nullopt;
  return best->second;
}

std::optional<uint64_t> OriginVotes::Vote(uint64_t origin) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const auto& c) { return c.second == origin; });
  if (it != candidates_.end())
    ++it->first;
  else
    candidates_.emplace_back(1, origin);
  ++cast_;
  // The third vote decides only if all three agree, the fifth needs a leader with 3 votes, and
  // from the tenth on the leader wins outright. E.g. A, A, B gives nothing, then A, B makes A win
  // with 3 of 5.
  if (cast_ == 3) {
    if (candidates_.size() == 1) return candidates_.front().second;
  } else if (cast_ == 5) {
    return Leader(3);
  } else if (cast_ >= 10) {
    return Leader(1);
  }
  return std::nullopt;
}

std::optional<VolumeOrigin> OriginFromIndx(DiskHandle& handle, std::span<const NtfsScanHit> group,
                                           std::span<const NtfsScanHit> indxHits) {
  const uint32_t spc = EstimateClusterSize(group);
  // Cluster sizes of 0 or above 4096 sectors are refused.
  if (spc == 0 || spc > 4096) return std::nullopt;
  OriginVotes votes;
  std::vector<uint8_t> cluster(size_t{spc} * 512);
  for (const NtfsScanHit& dir : group) {
    const LooseFileRecord* d = dir.record.get();
    // Only directory records (low state bits 3) that have an index are used.
    if (!d || (d->state & 3) != 3 || !(d->state & LooseFileRecord::kHasIndex)) continue;
    std::vector<const NtfsScanHit*> indx;
    for (const NtfsScanHit& h : indxHits)
      if (h.type_code == kCodeIndxRecord && h.indx_parent == d->number) indx.push_back(&h);
    if (indx.empty()) continue;
    std::vector<uint32_t> children;
    for (const NtfsScanHit& h : group)
      if (h.record && h.record->parent == d->number && (h.record->state & 1))
        children.push_back(h.record->number);
    // Only directories with 3 to 30 live children in the group are tried.
    if (children.size() < 3 || children.size() > 30) continue;
    const NtfsScanHit* first = nullptr;
    for (const NtfsScanHit* h : indx) {
      if (!ReadSectors(handle, h->lba, spc, cluster.data())) continue;
      size_t matches = 0;
      for (uint32_t r : IndexClusterRecords(cluster))
        matches += std::count(children.begin(), children.end(), r) ? 1 : 0;
      // An index cluster belongs to this directory when its entries match at least 3 children and
      // no fewer than the directory has.
      if (matches >= 3 && matches >= children.size()) {
        first = h;
        break;
      }
    }
    if (!first) continue;
    std::vector<uint8_t> rec(kMftRecordSize);
    if (!ReadMftRecord(handle, dir.lba, rec.data())) continue;
    auto off = FindAttr(rec, kAttrIndexAllocation);
    if (!off) continue;
    auto pairs = MappingPairs(rec, *off);
    RunList runs;
    if (!pairs || !DecodeRunList(*pairs, runs) || runs.front().IsHole()) continue;
    // The first run's LCN is absolute and must not put the origin before sector 0.
    const int64_t lcn = runs.front().rel_lcn;
    if (lcn < 0 || static_cast<uint64_t>(lcn) > first->lba / spc) continue;
    // E.g. INDX at 1000000 with LCN 120000 and 8-sector clusters gives origin 40000; the first
    // vote that decides ends the search.
    if (auto origin = votes.Vote(first->lba - static_cast<uint64_t>(lcn) * spc))
      return VolumeOrigin{*origin, spc};
  }
  return std::nullopt;
}

bool LooseToNode(const NtfsScanHit& hit, const PartInfo& part, FileNode& node) {
  if (hit.type_code != kCodeFileRecord || !hit.record || hit.record->name.empty()) return false;
  const LooseFileRecord& r = *hit.record;
  node = FileNode{};
  node.number = r.number;
  node.parent = r.parent;
  node.created = r.created;
  node.modified = r.modified;
  node.size = r.real_size;
  // The low two state bits give the node kind.
  node.SetKind(static_cast<NodeKind>(r.state & 3));
  if (r.state & LooseFileRecord::kResident) node.flags.Set(NodeFlag::Resident);
  node.name = r.name;
  node.runs = r.mapping_pairs;
  if (r.state & LooseFileRecord::kResident) {
    node.start_lba = hit.lba;
  } else {
    RunList runs;
    // Uses the cluster size and origin already set in part, so RebuildNtfsVolume fills its boot
    // sector before calling here.
    node.start_lba = DecodeRunsToLba(node.runs, part, runs) ? runs.front().start_lba : 0;
  }
  return true;
}

PartInfo RebuildNtfsVolume(DiskHandle& handle, uint64_t origin, uint32_t spc,
                           std::span<const NtfsScanHit> group, const FsParseOptions& options,
                           bool complete) {
  PartInfo part;
  part.start_lba = origin;
  part.fs_type = FsType::Ntfs;
  part.fs_name = u"NTFS";
  part.sector_count = kUnboundedSectors;
  part.device_path = handle.device_path;
  part.device_sectors = handle.byte_length / 512;
  // A boot sector the readers of this volume can use: its cluster size and its length.
  auto& boot = part.boot_sector;
  std::memcpy(boot.data() + boot_sector::kOemName, "NTFS    ", 8);
  boot[ntfs_boot::kBytesPerSector] = 0x00;
  boot[ntfs_boot::kBytesPerSector + 1] = 0x02;
  // Cluster sizes above 128 are stored as 256 minus their power of two; e.g. 256 sectors gives
  // 248.
  boot[ntfs_boot::kSectorsPerCluster] =
      spc <= 128 ? static_cast<uint8_t>(spc) : static_cast<uint8_t>(256 - std::countr_zero(spc));
  boot[ntfs_boot::kClustersPerFileRecord] = 0xF6;  // 1024-byte records
  // Writes the unbounded length, little-endian.
  for (size_t i = 0; i < 8; ++i)
    boot[ntfs_boot::kTotalSectors + i] = static_cast<uint8_t>(part.sector_count >> (8 * i));
  boot[boot_sector::kSignature] = 0x55;
  boot[boot_sector::kSignature + 1] = 0xAA;

  std::vector<FileNode> deferred;
  for (const NtfsScanHit& hit : group) {
    FileNode node;
    if (!LooseToNode(hit, part, node)) continue;
    options.Count(node);
    // $MFT, $Volume and $AttrDef take fresh numbers, clear of the root and "FileLost".
    if ((node.number == 0 || node.number == 3 || node.number == 4) && (*node.name)[0] == u'$') {
      node.number = 0;
      deferred.push_back(std::move(node));
      continue;
    }
    AddNode(part, std::move(node), false);
  }
  // Deferred nodes are added last, after every numbered record.
  for (FileNode& node : deferred) AddNode(part, std::move(node), false);
  CreateRootAndLost(part);
  // Only a complete rebuild gets the summary and the files found only in index records.
  if (complete) {
    SummarizeVolume(part);
    if (options.context) AddIndxFiles(part, options.context->indx_files);
  }
  LinkTree(part, true);
  CompactTable(part);
  return part;
}

uint32_t FindFileByFragFileSys(DiskHandle& handle, std::span<const NtfsScanHit> hits,
                               std::vector<PartInfo>& partitions, const FsParseOptions& options) {
  // Runs only when the ParseFileSys setting is "1".
  if (SettingValue(u"ParseFileSys") != u"1") return 0;
  options.PostStatus(GetText(u"FindFileByFragFileSys"), GetText(u"PrepairRecoverFile"));
  std::vector<NtfsScanHit> indx, files;
  for (const NtfsScanHit& h : hits) {
    if (h.type_code == kCodeIndxRecord) indx.push_back(h);
    if (h.type_code == kCodeFileRecord) files.push_back(h);
  }
  uint32_t built = 0;
  // Anchored sets come first, each rebuilt with the known volume's origin and cluster size.
  for (auto& [index, anchored] : TakeAnchoredRecords(files, partitions)) {
    if (options.StopRequested()) return built;
    const PartInfo& known = partitions[index];
    const uint64_t origin = known.start_lba;
    const uint32_t spc = NtfsSectorsPerCluster(known);
    PartInfo rebuilt = RebuildNtfsVolume(handle, origin, spc, anchored, options, true);
    // Bounded by the volume whose place it shares, so nothing is read beyond it.
    rebuilt.sector_count = known.sector_count;
    partitions.push_back(std::move(rebuilt));
    ++built;
  }
  // Nine or fewer remaining records are not grouped.
  if (files.size() <= 9) return built;
  size_t start = 0;
  while (auto group = NextMftGroup(files, start)) {
    if (options.StopRequested()) break;
    // The minimum grows with the partition count, which each rebuilt volume raises; e.g. 2 known
    // need 128, then 3 need 150.
    if (group->count < MinimumGroupSize(partitions.size())) continue;
    const std::span<const NtfsScanHit> g(files.data() + group->first, group->count);
    VolumeOrigin layout;
    if (auto found = OriginFromIndx(handle, g, indx)) {
      layout = *found;
    } else if (auto fallback = DefaultOrigin(g.front())) {
      layout = {*fallback, kDefaultSpc};
    } else {
      continue;  // the default layout would start before the device
    }
    partitions.push_back(
        RebuildNtfsVolume(handle, layout.origin, layout.sectors_per_cluster, g, options, true));
    ++built;
  }
  return built;
}

bool RebuildVolumesFromHits(DiskHandle& handle, std::span<const NtfsScanHit> hits,
                            std::vector<PartInfo>& built, uint32_t limit,
                            const FsParseOptions& options) {
  std::vector<NtfsScanHit> files;
  for (const NtfsScanHit& h : hits)
    if (h.type_code == kCodeFileRecord) files.push_back(h);
  bool any = false;
  uint32_t count = 0;
  size_t start = 0;
  while (auto group = NextMftGroup(files, start)) {
    // count is tested before building, so up to limit + 1 volumes may be built; e.g. limit 0 still
    // builds one.
    if (count > limit || options.StopRequested()) break;
    if (group->count <= kDuringScanMinimum) continue;
    const NtfsScanHit& first = files[group->first];
    // The first record must lie at least 0x600000 sectors in.
    if (first.lba < kDefaultMftLba) continue;
    // A group whose default origin would lie before the device is skipped, not wrapped.
    auto origin = DefaultOrigin(first);
    if (!origin) continue;
    const std::span<const NtfsScanHit> g(files.data() + group->first, group->count);
    // Built incomplete, with no summary or index files.
    built.push_back(RebuildNtfsVolume(handle, *origin, kDefaultSpc, g, options, false));
    ++count;
    any = true;
  }
  return any;
}

}  // namespace salvor

/*
 * Keeps scan saves in one folder as a data file per save plus one index file listing them. Every
 * operation reads the index afresh through ReadIndex and rewrites it whole through WriteIndex.
 * SaveScan writes the data file before appending the index entry, and first marks blocks around
 * deferred hits as not read so that a continued scan reads them again. LoadInto copies a loaded
 * data file onto a session's block map, hit lists and index-found files. ListSaves,
 * FindSaveForDevice, DeleteSave and MoveSaveToDevice address entries by their position in the
 * index as read.
 */
#include "persist/scan_saves.h"

#include <algorithm>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "carving/carver.h"
#include "device/sector_reader.h"
#include "fs/ntfs/indx.h"
#include "platform/platform.h"
#include "scan/pipeline.h"

namespace salvor {

namespace {

// A failed conversion gives a default CivilTime, so names and times are still formatted.
platform::CivilTime LocalTimeOf(int64_t now) {
  return platform::UtcSecondsToLocal(now).value_or(platform::CivilTime{});
}

// Values above 100 show as "100%".
std::u16string Percent(uint64_t value) {
  return Format16("%u%%", static_cast<unsigned>(std::min<uint64_t>(value, 100)));
}

// No attempts, or more failures than attempts, reports 100%. Otherwise the result rounds down: 3
// failures in 200 attempts give 19700 / 200 = 98, "98%".
std::u16string ReadSuccessRate(const ScanSession& s) {
  const ReadCounters c = s.reads.Values();
  if (c.scan_attempts == 0 || c.scan_failures > c.scan_attempts) return Percent(100);
  return Percent((c.scan_attempts - c.scan_failures) * 100 / c.scan_attempts);
}

std::u16string ShareScanned(const ScanSession& s) {
  uint64_t blocks = 0, done = 0;
  for (uint64_t lba = s.range.first; lba <= s.range.end; lba += kBlockSectors) {
    if (lba / kBlockSectors >= s.map.Blocks()) break;
    ++blocks;
    done += s.map.Get(lba / kBlockSectors) == BlockMap::kExamined;
    // Stops before lba wraps past 2^64, which would otherwise restart the loop near zero when
    // range.end lies near the top.
    if (lba + kBlockSectors < lba) break;
  }
  return Percent(blocks == 0 ? 100 : done * 100 / blocks);
}

// Keeps units - 1 characters so the field keeps room for its terminator: 127 of a 128-unit field.
std::u16string Cut(std::u16string_view text, size_t units) {
  return std::u16string(text.substr(0, units - 1));
}

// The index entry's device fields of `device`.
void DescribeDevice(SaveIndexEntry& entry, const PartInfo& device) {
  entry.description = Cut(device.description, SaveIndexEntry::kDescriptionUnits);
  entry.disk_description = Cut(device.disk_description, SaveIndexEntry::kDescriptionUnits);
  entry.volume_path = Cut(device.volume_path, SaveIndexEntry::kDescriptionUnits);
  entry.device_path = Cut(SavedDeviceName(device), SaveIndexEntry::kDescriptionUnits);
  entry.kind = CodeOf(device.kind);
  // Not cut. Callers refuse a save whose target path is too long instead of storing part of it.
  entry.target_path = device.target_path;
  entry.device_sectors = device.device_sectors;
}

std::u16string FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Prefers the identity already on the device, then asks the platform, and only then falls back to
// the device path.
std::u16string SavedDeviceName(const PartInfo& device) {
  std::string id = device.identity.id;
  if (id.empty())
    if (auto identity = platform::QueryDeviceIdentity(device.device_path)) id = identity->id;
  return id.empty() ? device.device_path : platform::DecodeUtf8(id);
}

// Folds only ASCII a to z, so "save_x.dat" matches; the name must start with "SAVE_" and end with
// ".DAT".
bool IsSaveDataName(std::u16string_view name) {
  std::u16string upper;
  for (char16_t c : name) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return upper.size() >= 8 && upper.rfind(u"SAVE_", 0) == 0 && upper.size() > 4 &&
         upper.compare(upper.size() - 4, 4, u".DAT") == 0;
}

ScanSaveStore::ScanSaveStore(std::u16string folder) : folder_(std::move(folder)) {}

ScanSaveStore ScanSaveStore::Default() {
  return ScanSaveStore(platform::ScanSaveFolder());
}

std::vector<SaveIndexEntry> ScanSaveStore::ReadIndex() const {
  if (folder_.empty()) return {};
  const std::u16string path = platform::RegularFileInFolder(folder_, kIndexName);
  if (path.empty()) return {};
  auto file = platform::OpenInputFile(path);
  // A missing, oversized, short-read or undecodable index all read as empty. A later WriteIndex
  // then keeps only the entries added after this read.
  if (!file || file->Size() > (uint64_t{1} << 30)) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(file->Size()));
  if (file->Read(bytes.data(), bytes.size()) != bytes.size()) return {};
  return DecodeSaveIndex(bytes).value_or(std::vector<SaveIndexEntry>{});
}

bool ScanSaveStore::WriteIndex(const std::vector<SaveIndexEntry>& entries) const {
  auto file = platform::CreateReplacingFile(folder_, kIndexName);
  if (!file) return false;
  const std::vector<uint8_t> bytes = EncodeSaveIndex(entries);
  return file->Write(bytes.data(), bytes.size()) && file->Commit();
}

std::u16string ScanSaveStore::NewDataName(int64_t now) const {
  const platform::CivilTime t = LocalTimeOf(now);
  const std::string stem =
      FormatA("Save_%04u%02u%02u_%02u%02u%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Tries the stem with ".dat", then "_2.dat", "_3.dat" and so on until the path does not exist.
  for (unsigned n = 1;; ++n) {
    const std::string name = n == 1 ? stem + ".dat" : FormatA("%s_%u.dat", stem.c_str(), n);
    const std::u16string name16 = platform::DecodeUtf8(name);
    std::u16string path = folder_ + u"/" + name16;
    if (!platform::PathExists(path)) return name16;
  }
}

bool ScanSaveStore::SaveScan(const ScanSession& s, int64_t now) {
  if (folder_.empty()) return false;
  SaveIndexEntry entry;
  DescribeDevice(entry, s.device);
  // Checked before anything is written, so an over-long target path leaves the folder untouched.
  if (entry.target_path.size() >= SaveIndexEntry::kPathUnits) return false;
  entry.scan_mode = s.mode;
  entry.range_start = s.range.first;
  // A range whose end lies before its start is stored as zero sectors.
  entry.range_sectors = s.range.end >= s.range.first ? s.range.end - s.range.first : 0;
  entry.read_success_rate = ReadSuccessRate(s);
  // Kept only when the block map is empty; otherwise it is replaced below by a share computed from
  // the adjusted map.
  entry.share_scanned = ShareScanned(s);
  const platform::CivilTime t = LocalTimeOf(now);
  entry.save_time =
      Format16("%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  entry.data_file = NewDataName(now);

  // With no blocks, no data file is created even though entry.data_file was named, so ListSaves
  // later skips this entry.
  if (s.map.Blocks() != 0) {
    std::vector<uint8_t> map(static_cast<size_t>(s.map.Blocks()));
    // Lowered below to the start of the first block inside the range that is not examined; with
    // none, the scan resumes at range.end.
    uint64_t next = s.range.end;
    for (size_t b = 0; b < map.size(); ++b) map[b] = s.map.Get(b);
    // A hit still waiting for the data of later blocks completes only when its block and
    // the blocks its size rule may read (the carver's window) are examined again.
    for (size_t b = 0; b < map.size() && b < s.found.size(); ++b) {
      const bool waiting = std::any_of(s.found[b].begin(), s.found[b].end(),
                                       [](const HitEntry& h) { return h.status == kHitDeferred; });
      if (!waiting) continue;
      // Reopens block b and each following block up to b + ReadWindow::kMaxBlocks inclusive, cut
      // at the map's end.
      for (size_t w = b; w < map.size() && w <= b + ReadWindow::kMaxBlocks; ++w)
        map[w] = BlockMap::kNotRead;
    }
    // Runs after the reopening, so reopened blocks pull next back. With range.first 0 and block 3
    // the first not examined, next becomes 3 * kBlockSectors.
    for (size_t b = 0; b < map.size(); ++b) {
      const uint64_t lba = uint64_t{b} * kBlockSectors;
      if (map[b] != BlockMap::kExamined && lba >= s.range.first && lba < next) next = lba;
    }
    uint64_t in_range = 0, done = 0;
    // Counts blocks from range.first's block through range.end's block inclusive, limited to the
    // map, on the adjusted map so reopened blocks count as not done.
    for (uint64_t b = s.range.first / kBlockSectors;
         b <= s.range.end / kBlockSectors && b < map.size(); ++b) {
      ++in_range;
      done += map[b] == BlockMap::kExamined;
    }
    entry.share_scanned = Percent(in_range == 0 ? 100 : done * 100 / in_range);
    // The view's spans borrow map, indx and s.found, and these outlive the write below.
    const std::vector<FileNode> indx = s.fs_context->indx_files.Copy();
    ScanSaveView view;
    view.disk_description = s.device.disk_description;
    view.block_map = map;
    view.next_lba = next;
    view.range_start = s.range.first;
    view.range_end = s.range.end;
    view.hits_by_block = s.found;
    view.indx_files = indx;
    // A failure here returns before the index is read or written, so the index keeps its earlier
    // entries.
    auto file = platform::CreateReplacingFile(folder_, entry.data_file);
    if (!file) return false;
    const bool written = WriteScanSaveData(
        view, [&](const uint8_t* data, size_t bytes) { return file->Write(data, bytes); });
    if (!written || !file->Commit()) return false;
  }
  // Read only now, so the new entry is appended to the index as it stands after the data file is
  // committed.
  std::vector<SaveIndexEntry> entries = ReadIndex();
  entries.push_back(std::move(entry));
  return WriteIndex(entries);
}

bool ScanSaveStore::LoadInto(ScanSession& s, const std::u16string& dataPath,
                             std::string& error) const {
  ReportEvent(28, "LoadDiskScanDataCore begin");
  // The length passed to LoadScanSave is Blocks() * kBlockSectors, the map size in sectors, so the
  // loaded map is fitted to exactly this map's blocks.
  s.map.Reset(s.device.device_sectors);
  LoadScanSaveResult result =
      LoadScanSave(dataPath, s.map.Blocks() * kBlockSectors, [&s] { return s.StopRequested(); });
  if (!result.save) {
    error = result.error;
    s.map.Reset(s.device.device_sectors);
    return false;
  }
  LoadedScanSave& save = *result.save;
  // Only examined marks are copied; every other block keeps the state Reset left.
  for (size_t b = 0; b < save.block_map.size(); ++b)
    if (save.block_map[b] == BlockMap::kExamined) s.map.Set(b, BlockMap::kExamined);
  s.found = std::move(save.hits_by_block);
  // Makes the hit lists one per block even if the loaded list is shorter.
  s.found.resize(s.map.Blocks());
  s.fs_context->indx_files.Replace(std::move(save.indx_files));
  ReportEvent(28, "LoadDiskScanDataCore end");
  return true;
}

std::vector<ListedSave> ScanSaveStore::ListSaves() const {
  std::vector<ListedSave> out;
  const std::vector<SaveIndexEntry> entries = ReadIndex();
  for (size_t i = 0; i < entries.size(); ++i) {
    std::u16string path = platform::RegularFileInFolder(folder_, entries[i].data_file);
    if (path.empty()) continue;
    // index is the entry's position among all entries read, skipped ones included, so it stays
    // usable with DeleteSave and MoveSaveToDevice while the index is unchanged.
    out.push_back({i, entries[i], std::move(path)});
  }
  return out;
}

std::optional<ListedSave> ScanSaveStore::FindSaveForDevice(const PartInfo& device) const {
  std::vector<ListedSave> saves = ListSaves();
  // Newest first; the save-time text sorts as the time does.
  std::stable_sort(saves.begin(), saves.end(), [](const ListedSave& a, const ListedSave& b) {
    return a.entry.save_time > b.entry.save_time;
  });
  SaveIndexEntry wanted;
  // Described as SaveScan describes a device, with the same cutting and SavedDeviceName, so the
  // compared fields match what was stored.
  DescribeDevice(wanted, device);
  for (ListedSave& save : saves) {
    if (save.entry.device_path == wanted.device_path &&
        save.entry.disk_description == wanted.disk_description)
      return std::move(save);
  }
  return std::nullopt;
}

bool ScanSaveStore::DeleteSave(size_t index) {
  std::vector<SaveIndexEntry> entries = ReadIndex();
  if (index >= entries.size()) return false;
  const std::u16string name = entries[index].data_file;
  // Only a save's own data file, by its plain name inside the folder: the index is a file
  // anybody may have edited.
  if (IsSaveDataName(name) && FileNameOf(name) == name &&
      !platform::RegularFileInFolder(folder_, name).empty()) {
    if (!platform::RemoveFileInFolder(folder_, name)) return false;
  }
  // The entry is dropped even when its file was not removed for failing the checks above; only a
  // failed removal keeps it.
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  return WriteIndex(entries);
}

bool ScanSaveStore::MoveSaveToDevice(size_t index, const PartInfo& device, int64_t now) {
  std::vector<SaveIndexEntry> entries = ReadIndex();
  if (index >= entries.size()) return false;
  const std::u16string old_path = platform::RegularFileInFolder(folder_, entries[index].data_file);
  if (old_path.empty()) return false;
  auto from = platform::OpenInputFile(old_path);
  if (!from) return false;
  SaveIndexEntry& entry = entries[index];
  DescribeDevice(entry, device);
  if (entry.target_path.size() >= SaveIndexEntry::kPathUnits) return false;
  // The range now covers the new device's part, starting at its start LBA aligned down to a block.
  // The scan mode and both rates stay as saved.
  entry.range_start = AlignDownToBlock(device.start_lba);
  entry.range_sectors = device.sector_count;
  const platform::CivilTime t = LocalTimeOf(now);
  entry.save_time =
      Format16("%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  entry.data_file = NewDataName(now);
  auto to = platform::CreateReplacingFile(folder_, entry.data_file);
  if (!to) return false;
  const bool copied = CopyScanSaveForDevice(
      *from, device.disk_description,
      [&](const uint8_t* data, size_t bytes) { return to->Write(data, bytes); });
  if (!copied || !to->Commit()) return false;
  // The old data file stays in the folder; the entry now names only the new one.
  return WriteIndex(entries);
}

void AddScanSaves(ScanServices& services) {
  // Each service builds the default store when called, so the folder is looked up on every use.
  services.save_scan = [](ScanSession& session) {
    return ScanSaveStore::Default().SaveScan(session, platform::NowUtcSeconds());
  };
  services.load_saved_scan = [](ScanSession& session) {
    std::string error;
    if (ScanSaveStore::Default().LoadInto(session, session.device.save_data_path, error))
      return true;
    Trace(error);
    CurrentHost().ShowMessage(platform::DecodeUtf8(error));
    return false;
  };
  services.find_saved_scan = [](const PartInfo& device) {
    auto save = ScanSaveStore::Default().FindSaveForDevice(device);
    // An empty path means no save of this device was found.
    return save ? save->data_path : std::u16string();
  };
}

}  // namespace salvor

// Target-folder checks: existence, the scanned storage, free space; and the output root.
#include "recover/save_folder.h"

#include "base/strings.h"
#include "base/texts.h"
#include "recover/output_tree.h"

namespace salvor {

namespace {

// Each query uses the injected function when one is set and the platform's own lookup otherwise;
// nullopt means the layout could not be read.
std::optional<std::vector<platform::StorageSpan>> FolderSpans(const StorageQueries& queries,
                                                              std::u16string_view path) {
  return queries.folder ? queries.folder(path) : platform::FileSystemSpans(path);
}
std::optional<std::vector<platform::StorageSpan>> DeviceSpansOf(const StorageQueries& queries,
                                                                std::u16string_view path) {
  return queries.device ? queries.device(path) : platform::DeviceSpans(path);
}
std::optional<uint64_t> FreeBytes(const StorageQueries& queries, std::u16string_view path) {
  return queries.free_bytes ? queries.free_bytes(path) : platform::FreeBytesAt(path);
}

// Overlap of half-open sector ranges [start, start + count): [10, 15) and [14, 20) share sector
// 14, while [10, 15) and [15, 20) do not; an empty range meets nothing.
bool Intersects(uint64_t a_start, uint64_t a_count, uint64_t b_start, uint64_t b_count) {
  if (a_count == 0 || b_count == 0) return false;
  // An end that would wrap past 2^64 is clamped to UINT64_MAX, so a range reaching the top of the
  // address space still compares correctly.
  const uint64_t a_end = a_start + a_count < a_start ? UINT64_MAX : a_start + a_count;
  const uint64_t b_end = b_start + b_count < b_start ? UINT64_MAX : b_start + b_count;
  return a_start < b_end && b_start < a_end;
}

// The last component of a path, trailing separators ignored.
std::u16string_view LastComponent(std::u16string_view path) {
  while (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
  // With trailing slashes removed, "/a/b//" gives "b"; a path with no slash is returned whole.
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool StorageOverlaps(const std::vector<platform::StorageSpan>& folder,
                     const std::vector<platform::StorageSpan>& device, uint64_t startLba,
                     uint64_t sectorCount) {
  for (const auto& d : device) {
    uint64_t first = d.start, count = d.sectors;
    // A linear span is narrowed to the record's stretch: with d.start 2048, d.sectors 1000,
    // startLba 100 and sectorCount 0, the tested range is 2148 onward for 900 sectors. A startLba
    // past the span skips it.
    if (d.linear) {
      // The scanned record's addresses count from the device's first sector.
      const uint64_t limit = d.sectors == 0 ? UINT64_MAX : d.sectors;
      if (startLba >= limit) continue;
      first = d.start + startLba;
      count = sectorCount == 0 ? limit - startLba : std::min(sectorCount, limit - startLba);
    } else if (count == 0) {
      count = UINT64_MAX;
    }
    for (const auto& f : folder) {
      // Spans on different disks never overlap, whatever their sector numbers.
      if (f.disk != d.disk) continue;
      const uint64_t f_count = f.sectors == 0 ? UINT64_MAX : f.sectors;
      if (Intersects(first, count, f.start, f_count)) return true;
    }
  }
  return false;
}

bool FolderOnScannedStorage(std::u16string_view folder, const PartInfo& device,
                            const StorageQueries& queries) {
  // Without a device path there is nothing to compare against, so the folder passes this check.
  if (device.device_path.empty()) return false;
  // An image file mounted straight by a FUSE driver lies on no block device of its own.
  if (platform::FolderMountedFromFile(folder, device.device_path)) return true;
  const auto folder_spans = FolderSpans(queries, folder);
  const auto device_spans = DeviceSpansOf(queries, device.device_path);
  // If either layout cannot be read, the folder is not treated as lying on the scanned storage.
  if (!folder_spans || !device_spans) return false;
  return StorageOverlaps(*folder_spans, *device_spans, device.start_lba, device.sector_count);
}

std::u16string CheckSaveFolder(std::u16string_view folder, const PartInfo& device,
                               uint64_t totalBytes, const StorageQueries& queries) {
  // Each check returns at its first failure, so only one message is shown at a time.
  if (folder.empty()) return GetText(u"NeedSaveDir");
  if (!platform::IsFolder(folder)) return GetText(u"SaveDirErr");
  if (FolderOnScannedStorage(folder, device, queries)) return GetText(u"SaveDirInRecoverPart");
  // A folder that takes no file would fail every copy after the scan.
  if (const int error = platform::ProbeFolderWritable(folder))
    return Format16(Utf16ToUtf8(GetText(u"SaveDirNotWritable")).c_str(),
                    platform::ErrorText(error).c_str());
  const auto free_bytes = FreeBytes(queries, folder);
  // A folder whose free space cannot be read passes. With totalBytes 1,000,000 the requirement is
  // 10,000 × 103 = 1,030,000 bytes.
  if (free_bytes && *free_bytes < RequiredFreeBytes(totalBytes)) return GetText(u"SavePartSmall");
  return {};
}

std::unique_ptr<platform::OutputFolder> OpenOutputRoot(std::u16string_view chosen,
                                                       std::u16string_view saveDir,
                                                       std::optional<platform::FileOwner> owner,
                                                       std::u16string& path) {
  int error = 0;
  auto folder = platform::OpenOutputFolder(chosen, owner, error);
  // An unopenable folder yields nullptr and leaves path unchanged; the same holds below when the
  // subfolder cannot be made.
  if (!folder) return nullptr;
  // The last component must equal saveDir exactly: for chosen "/x/Recovered/" and saveDir
  // "Recovered" the chosen folder itself is the root. An empty saveDir also keeps it.
  if (saveDir.empty() || LastComponent(chosen) == saveDir) {
    path = folder->Path();
    return folder;
  }
  auto root = MakeOutputFolder(*folder, saveDir);
  if (root) path = root->Path();
  return root;
}

}  // namespace salvor

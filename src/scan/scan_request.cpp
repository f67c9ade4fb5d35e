/*
 * Turns a scan request into a running scan session. MakeTargetRecord builds a PartInfo for the
 * chosen entry, folder, desktop folder or image file, or returns nothing with a refusal text;
 * StartScan then refuses busy, empty or BitLocker-locked targets, may hand the target to a clone
 * service instead, settles the effective mode and the settings, which the user may edit, and fills
 * a new ScanSession before starting its thread. Each refusal is shown through the host and
 * answered with kRefused.
 */
#include "scan/scan_request.h"

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/units.h"
#include "device/boot_sector_layout.h"
#include "device/sector_reader.h"
#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/pipeline.h"

namespace salvor {

namespace {

constexpr uint64_t kMinImageBytes = 0x800000;      // 8 MiB
constexpr uint64_t kUsbImageBytes = 0x21C0000000;  // images below 135 GiB read like USB sticks
constexpr uint32_t kImageDiskNumber = 99;

// Takes the text after the last slash or backslash; a path without either is returned whole.
std::u16string FileNameOf(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"/\\");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// The volume holding `folder`: the one whose mount point is the longest prefix of it.
std::optional<PartInfo> VolumeOfFolder(const std::u16string& folder, const DeviceLists& devices) {
  std::optional<PartInfo> best;
  size_t best_length = 0;
  for (const PartInfo& volume : devices.partitions) {
    const std::u16string mount = devices.MountPointOf(volume);
    // Equal lengths are not skipped, so of two volumes with the same mount point the later one in
    // the list wins.
    if (mount.empty() || mount.size() < best_length) continue;
    // The prefix must end at a path boundary: mount /mnt/a matches /mnt/a and /mnt/a/x but not
    // /mnt/ab, while the root mount matches any folder starting with a slash.
    const bool prefix =
        folder.compare(0, mount.size(), mount) == 0 &&
        (mount == u"/" || folder.size() == mount.size() || folder[mount.size()] == u'/');
    if (!prefix) continue;
    best = volume;
    best_length = mount.size();
  }
  return best;
}

std::optional<PartInfo> FolderRecord(const std::u16string& folder, PartKind kind,
                                     const DeviceLists& devices, std::u16string& refusal) {
  if (folder.size() <= 2) {
    refusal = GetText(u"SelInvalidScanDir");
    return std::nullopt;
  }
  // A folder on a file system this program does not read (ext4, btrfs, ...) would be
  // matched to the volume mounted above it: say which file system it is instead.
  const auto mount = platform::IsFolder(folder) ? platform::MountOfPath(folder) : std::nullopt;
  const auto read_here = [](const std::string& type) {
    for (const char* known : {"vfat", "msdos", "fat", "ntfs", "ntfs3", "fuseblk", "exfat"})
      if (type == known) return true;
    return false;
  };
  // An empty file-system type lets the folder through to the lookup; a refusal has the type name
  // formatted into its text.
  if (mount && !mount->fs_type.empty() && !read_here(mount->fs_type)) {
    refusal =
        Format16(Utf16ToUtf8(GetText(u"FolderFsUnsupported")).c_str(), mount->fs_type.c_str());
    return std::nullopt;
  }
  std::optional<PartInfo> volume = VolumeOfFolder(folder, devices);
  if (!volume) {
    refusal = GetText(u"SelInvalidScanDir");
    return std::nullopt;
  }
  // The folder's record is its whole containing volume, with the folder kept as target_path.
  volume->target_path = folder;
  volume->kind = kind;
  return volume;
}

std::optional<PartInfo> ImageRecord(const std::u16string& path, std::u16string& refusal) {
  DiskHandle handle;
  int error = 0;
  if (!OpenDevice(handle, path, &error)) {
    refusal = GetText(u"OpenFileFailed");
    return std::nullopt;
  }
  const uint64_t bytes = handle.byte_length;
  Close(handle);
  if (bytes < kMinImageBytes) {
    // Padding a copy with zeros loses nothing and lets the scan read it.
    refusal = GetText(u"ImgTooSmall") + u" " + GetText(u"ImgTooSmallPad");
    return std::nullopt;
  }
  PartInfo record;
  record.device_path = record.target_path = path;
  record.description = record.disk_description = FileNameOf(path);
  record.disk_number = kImageDiskNumber;
  // The division truncates, so trailing bytes short of a full sector are not scanned.
  record.sector_count = record.device_sectors = bytes / kSectorSize;
  record.is_usb = bytes < kUsbImageBytes ? 1 : 0;
  record.kind = PartKind::Image;
  return record;
}

std::string WithoutSeparators(const std::u16string& path) {
  std::u16string out;
  for (char16_t c : path)
    if (c != u'\\' && c != u'/') out += c;
  return Utf16ToUtf8(out);
}

}  // namespace

std::optional<PartInfo> MakeTargetRecord(const ScanTarget& target, std::u16string& refusal) {
  switch (target.type) {
    case ScanTarget::Type::kEntry:
      return target.entry;
    case ScanTarget::Type::kFolder:
      return FolderRecord(target.path, PartKind::Folder, *target.devices, refusal);
    case ScanTarget::Type::kDesktop:
      return FolderRecord(platform::DesktopFolder(), PartKind::Desktop, *target.devices, refusal);
    case ScanTarget::Type::kImage:
      return ImageRecord(target.path, refusal);
  }
  return std::nullopt;
}

// Asks whether the boot sector held in the record gives a nonzero cluster-size field for its file
// system; any other file-system type is never usable.
bool UsableBootSector(const PartInfo& r) {
  switch (r.fs_type) {
    case FsType::Exfat:
      return r.boot_sector[exfat_boot::kSectorsPerClusterShift] != 0;
    case FsType::Fat16:
    case FsType::Fat32:
    case FsType::Ntfs:
      return r.boot_sector[boot_sector::kSectorsPerCluster] != 0;
    default:
      return false;
  }
}

uint32_t EffectiveScanMode(uint32_t mode, const PartInfo& record) {
  // Outside quick mode an image is always scanned deep and any other record keeps the requested
  // mode.
  if (!IsQuickMode(mode)) return record.kind == PartKind::Image ? kModeDeep : mode;
  // Only a mounted volume (or a folder on one) has a file system to ask for its blocks;
  // a disk, region, table partition or image would otherwise read nothing at all.
  const bool volume = record.kind == PartKind::Volume || record.kind == PartKind::Folder ||
                      record.kind == PartKind::Desktop;
  if (!volume || !UsableBootSector(record)) return kModeDeep;
  return mode;
}

bool IsBitLockerLocked(const PartInfo& record) {
  DiskHandle handle;
  if (!OpenDevice(handle, record.device_path)) return false;
  uint8_t sector[kSectorSize];
  const bool ok = ReadSectors(handle, record.start_lba, 1, sector);
  Close(handle);
  static constexpr char kSignature[] = "-FVE-FS-";
  // Compares the eight bytes at offset 3 of the record's first sector with the signature; a failed
  // open or read counts as not locked.
  return ok && std::memcmp(sector + 3, kSignature, 8) == 0;
}

StartScanResult StartScan(uint32_t mode, const ScanTarget& target, ResultSet& results,
                          NextScanSettings& next, const ScanServices& services,
                          std::shared_ptr<ScanSession>& started) {
  Host& host = CurrentHost();
  // A scan is refused while any thread counted by LiveThreads is still running.
  if (LiveThreads() != 0) {
    host.ShowMessage(GetText(u"WaitHandLastData"));
    return StartScanResult::kRefused;
  }
  std::u16string refusal;
  std::optional<PartInfo> made = MakeTargetRecord(target, refusal);
  if (!made) {
    host.ShowMessage(refusal);
    return StartScanResult::kRefused;
  }
  PartInfo record = std::move(*made);
  // Tested on device_sectors, not sector_count; the clone test below checks sector_count
  // separately.
  if (record.device_sectors == 0) {
    host.ShowMessage(GetText(u"DevSizeZero"));
    return StartScanResult::kRefused;
  }
  // The clone edition turns every scan of a device it can image into cloning.
  if (const auto& clone = services.clone_instead; clone && BaseValue(u"Version") == u"DiskClone" &&
                                                  record.sector_count != 0 &&
                                                  record.device_sectors < kCloneDeviceSectorLimit) {
    // The clone service's session becomes the started one; a null session counts as refused.
    started = clone(record, results);
    return started ? StartScanResult::kStarted : StartScanResult::kRefused;
  }
  ReportEvent(12, FormatA("%s  Begin: %llu(GB)  Size: %llu(GB)  %s",
                          WithoutSeparators(record.device_path).c_str(),
                          static_cast<unsigned long long>(record.volume_offset >> 21),
                          static_cast<unsigned long long>(record.sector_count >> 21),
                          Utf16ToUtf8(record.fs_name).c_str()));
  if (record.is_volume && IsBitLockerLocked(record)) {
    host.ShowMessage(GetText(u"ScanBitlockerPart"));
    return StartScanResult::kRefused;
  }

  record.scan_mode = EffectiveScanMode(mode, record);
  record = WithDeviceIdentity(std::move(record));
  std::optional<uint64_t> available;
  if (auto status = platform::QueryMemoryStatus()) available = status->available_mib;
  // Classification depends on the scan size and on the available memory when the platform reports
  // it.
  const bool classify = ClassifyAllowedFor(available, record.sector_count);

  ScanSettings settings = next.For(record.scan_mode, record);
  const EditAnswer answer =
      next.ShowBeforeScan() ? host.EditScanSettings(settings) : EditAnswer::kNotAsked;
  if (answer == EditAnswer::kCancelled) return StartScanResult::kCancelled;
  // Only an accepted edit changes the record's range and stores the settings for later scans;
  // without the dialog the default settings apply unchanged.
  if (answer == EditAnswer::kAccepted) {
    next.Set(settings);
    record.start_lba = settings.scan_start;
    record.sector_count = settings.scan_size;
  }

  Trace(FormatA("%s  Oper: %u  %s  %s  %s  Lba: %s   Size: %s", Utf16ToUtf8(FormatNow()).c_str(),
                record.scan_mode, Utf16ToUtf8(record.description).c_str(),
                Utf16ToUtf8(record.device_path).c_str(), Utf16ToUtf8(record.volume_path).c_str(),
                Utf16ToUtf8(FormatSectors(record.start_lba)).c_str(),
                Utf16ToUtf8(FormatSectors(record.sector_count)).c_str()));

  auto session = std::make_shared<ScanSession>();
  record.save_data_path = target.save_path;
  session->save_choice = target.save;
  session->device = record;
  session->devices = target.devices;
  session->settings = settings;
  session->mode = record.scan_mode;
  session->results = &results;
  // The result set learns the device and the session's status mailbox before the thread starts.
  results.SetDevice(record);
  results.SetStatus(session->status);
  session->classify = classify;
  session->services = services;
  if (const auto& choose = services.hand_thread_for) session->examiner_thread = choose(*session);
  // The state is set to running and the caller's pointer filled before the session is moved into
  // its thread.
  session->SetState(kScanRunning);
  started = session;
  StartScanThread(std::move(session));
  return StartScanResult::kStarted;
}

}  // namespace salvor

/*
 * Lists the disks and volumes a recovery can target, and keeps them as one unchanging DeviceLists
 * value. DeviceEnumerator::Start runs GetAllPartInfoThread on a worker thread. GatherDisks opens
 * each listed disk. GatherVolumes ties mounted volumes to those disks and names their file
 * systems. GatherGaps turns uncovered stretches into regions or hands them to a table walk, and
 * AddBareDisks adds disks nothing else names. Publish then swaps the result in under the run's
 * lock. The caller and the thread share one EnumerationRun, whose atomic state cell carries
 * running, stop and done. DeviceChangeWatcher folds bursts of USB storage events into one delayed
 * refresh on its own thread.
 */
#include "device/enumeration.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/units.h"
#include "device/boot_sector.h"
#include "device/partition_table.h"
#include "device/sector_reader.h"

namespace salvor {

// Held through a shared_ptr by both the enumerator and its thread's lambda. `lock` guards
// `running`, `thread`, `published` and `completed_once`; `ended` is notified when the thread
// finishes.
struct EnumerationRun {
  std::mutex lock;
  std::condition_variable ended;
  // Start sets this under `lock`; only the thread's final step clears it, also under `lock`.
  bool running = false;
  std::thread thread;
  // Starts at kEnumDone rather than kEnumRunning, so Stop on a fresh enumerator does nothing,
  // since its compare-exchange expects kEnumRunning.
  std::atomic<uint32_t> state{kEnumDone};
  // The run's progress records, for whoever follows it (Enumerate, the device window).
  StatusMailbox status;
  // What the last complete run published, under `lock`.
  std::shared_ptr<const DeviceLists> published = std::make_shared<const DeviceLists>();
  // Set only by a Publish that lands kEnumDone.
  bool completed_once = false;
};

namespace {

// Stopping is cooperative: the gather loops poll this between items and return early.
bool StopRequested(const EnumerationRun& run) {
  return run.state.load() == kEnumStopped;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // Clamps instead of wrapping, so an extent reaching past UINT64_MAX cannot yield a small end
  // that opens false gaps.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::u16string Widen(std::string_view utf8) {
  return Utf8ToUtf16(utf8);
}

std::string StripTrailingSpaces(std::string text) {
  // Only the end is trimmed; leading whitespace stays.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.pop_back();
  return text;
}

// ---- One enumeration -------------------------------------------------------------------

struct Gathered {
  std::vector<PartInfo> disks;
  std::vector<PartInfo> partitions;
  // Parallel to partitions while volumes are gathered: the extent the volume takes on its
  // disk. The file system's own total may fall short of the partition (ext4 leaves its
  // tables out), which must not open a false gap behind it.
  std::vector<uint64_t> extent_sectors;
  // volume_path -> mount point, filled only by GatherVolumes.
  std::map<std::u16string, std::u16string> mount_points;
};

EnumerationSources WithDefaults(EnumerationSources sources, bool deep) {
  // Only empty members get platform defaults; members a test set stay.
  if (!sources.list_disks) sources.list_disks = [] { return platform::ListBlockDisks(); };
  if (!sources.list_volumes) sources.list_volumes = [] { return platform::ListMountedVolumes(); };
  if (!sources.probe)
    sources.probe = [](std::u16string_view path) { return platform::ProbeVolume(path); };
  if (!sources.space)
    sources.space = [](std::u16string_view mount) { return platform::QueryFileSystemSpace(mount); };
  if (!sources.table_scan)
    sources.table_scan = [deep](const PartInfo& disk, std::vector<PartInfo>& gaps) {
      // `deep` is captured by value, since the lambda outlives this call.
      return PartitionTableScan(disk, gaps, nullptr, deep);
    };
  return sources;
}

// Step 2: the disks, numbered by their place in the sorted whole-disk list.
void GatherDisks(EnumerationRun& run, const EnumerationOptions& options,
                 const EnumerationSources& sources, Gathered& out) {
  const auto disks = sources.list_disks();
  // Index n in the list becomes disk_number, so a disk that fails to open or is shorter than a
  // sector leaves a hole in the numbering. At most kMaxDisks entries are looked at.
  for (size_t n = 0; n < disks.size() && n < kMaxDisks; ++n) {
    if (StopRequested(run)) return;
    run.status.PostText(GetText(u"Message"), GetText(u"WaiteGetDevInfo"));
    const platform::BlockDisk& disk = disks[n];
    const std::u16string path = Widen(disk.device_path);
    DiskHandle handle;
    if (!OpenDevice(handle, path)) continue;
    if (handle.byte_length >= kSectorSize) {
      if (options.disk_pause_ms) platform::SleepMs(options.disk_pause_ms);
      PartInfo record;
      record.disk_number = static_cast<uint32_t>(n);
      record.description = DiskDescriptionText(disk.vendor, disk.model);
      if (record.description.empty()) record.description = path;
      record.disk_description = record.description;
      record.device_path = path;
      record.start_lba = 0;
      // Bytes past the last whole sector are dropped; the disk record's sector_count equals
      // device_sectors.
      record.sector_count = record.device_sectors = handle.byte_length / kSectorSize;
      record.is_usb = disk.usb ? 1 : 0;
      record.trim_enabled = disk.trim ? 1 : 0;
      record.kind = PartKind::Disk;
      record.identity = handle.identity;
      out.disks.push_back(std::move(record));
    }
    // The handle is closed whether or not a record was kept.
    Close(handle);
  }
}

const PartInfo* DiskNamed(const Gathered& lists, const std::vector<platform::BlockDisk>& all,
                          const std::string& name) {
  for (const auto& disk : lists.disks)
    if (disk.disk_number < all.size() && all[disk.disk_number].name == name) return &disk;
  return nullptr;
}

// Fills file-system fields from the volume's own sectors, for volumes blkid cannot name.
void IdentifyFromSectors(PartInfo& record, DiskHandle& handle) {
  // Volumes smaller than kIdentifyVolumeMinSectors are left unnamed.
  if (record.sector_count < kIdentifyVolumeMinSectors) return;
  const FsType fs = IdentifyFileSystem(record, handle);
  if (fs == FsType::None) return;
  record.fs_type = fs;
  switch (fs) {
    case FsType::Ntfs:
      record.fs_name = u"NTFS";
      break;
    case FsType::Fat16:
      record.fs_name = u"FAT16";
      break;
    case FsType::Fat32:
      record.fs_name = u"FAT32";
      break;
    case FsType::Exfat:
      record.fs_name = u"exFat";
      break;
    default:
      break;
  }
  // Runs only once a file system was recognised.
  SetVolumeSerial(record);
}

// Step 3: the mounted volumes.
void GatherVolumes(EnumerationRun& run, const EnumerationSources& sources,
                   const std::vector<platform::BlockDisk>& all_disks, Gathered& out) {
  uint32_t found = 0;
  for (const auto& volume : sources.list_volumes()) {
    if (StopRequested(run)) return;
    const std::u16string path = Widen(volume.device_path);
    DiskHandle handle;
    // A volume whose device cannot be opened is skipped entirely: no status, no mount point, no
    // entry.
    if (!OpenDevice(handle, path)) continue;
    const std::u16string mount = Widen(volume.mount_point);

    PartInfo record;
    record.drive_letter = 0;
    record.kind = PartKind::Volume;
    record.volume_path = path;
    record.start_lba = 0;
    record.volume_offset = volume.start_sector;
    if (const auto space = sources.space(mount)) {
      // Sizes come from the mounted file system; platform size_sectors is used when space is
      // absent or reports zero total.
      record.sector_count = space->total_bytes / kSectorSize;
      record.free_sectors = space->free_bytes / kSectorSize;
    }
    if (record.sector_count == 0) record.sector_count = volume.size_sectors;
    // Stays kNoDisk when the volume's disk was not recorded. Such an entry stays in the list, but
    // no disk's gaps or bare-disk test ever match it.
    record.disk_number = kNoDisk;

    if (const PartInfo* disk = DiskNamed(out, all_disks, volume.disk_name)) {
      record.disk_number = disk->disk_number;
      record.disk_description = record.description = disk->description;
      record.device_path = record.volume_path;  // read through its own path: sector 0 is its own
      // The volume is its own device: sector 0 and the device's extent are the volume's.
      record.device_sectors = record.sector_count;
      record.trim_enabled = disk->trim_enabled;
      record.is_usb = volume.removable ? 1 : 0;
      record.is_volume = 1;
      if (const auto probe = sources.probe(path)) {
        // An empty label becomes the localised local-disk text.
        record.label = probe->label.empty() ? GetText(u"LocalDisk") : Widen(probe->label);
        record.volume_serial = probe->serial;
        record.fs_name = VolumeFsName(*probe);
        record.fs_type = FsTypeOfVolumeName(record.fs_name);
        if (record.fs_type != FsType::None &&
            !ReadSectors(handle, 0, 1, record.boot_sector.data()) &&
            IdentifyFileSystem(record, handle) == FsType::None)
          record.fs_type = FsType::None;
      } else {
        // Without a probe, the volume's own sectors decide the file system.
        IdentifyFromSectors(record, handle);
      }
    }
    Close(handle);
    // Overwrites the disk description set above; disk_description keeps the disk's text.
    record.description = DisplayName(record, mount);

    StatusVolumeFound status;
    // The count is 1-based and counts only volumes whose device opened.
    status.count = ++found;
    status.drive_letter = record.drive_letter;
    SetStatusField(status.fs_name, record.fs_name);
    SetStatusField(status.label, record.label);
    SetStatusField(status.mount_point, mount);
    run.status.Post(status);

    out.mount_points[record.volume_path] = mount;
    // The larger of the file system's size and the partition's. For example, a file system of 900
    // sectors on a 1000-sector partition gives an extent of 1000, so no 100-sector gap follows it.
    out.extent_sectors.push_back(std::max(record.sector_count, volume.size_sectors));
    out.partitions.push_back(std::move(record));
  }
}

// Step 4: gaps, and the hidden partitions a table walk finds in them.
void GatherGaps(EnumerationRun& run, const EnumerationSources& sources, uint64_t threshold,
                Gathered& out) {
  // Copies taken before the loop, because the loop appends to out.partitions. Iterating it would
  // both invalidate the references and feed table-walk results back in as taken extents, which
  // have no entry in extent_sectors.
  const std::vector<PartInfo> volumes = out.partitions;
  const std::vector<uint64_t> extents = out.extent_sectors;
  for (const auto& disk : out.disks) {
    if (StopRequested(run)) return;
    std::vector<SectorRange> taken;
    for (size_t i = 0; i < volumes.size(); ++i)
      if (volumes[i].disk_number == disk.disk_number)
        taken.push_back({volumes[i].volume_offset, extents[i]});
    std::vector<PartInfo> gaps;
    for (const auto& range : GapRanges(std::move(taken), disk.device_sectors, threshold)) {
      // Each gap is a copy of the disk record, so it keeps the disk's path, number and USB flag.
      PartInfo gap = disk;
      gap.start_lba = range.start;
      gap.sector_count = range.count;
      gap.kind = PartKind::Region;
      gaps.push_back(std::move(gap));
    }
    if (gaps.empty()) continue;
    // USB disks of at most kUsbTableScanSectors skip the table walk and list their gaps as they
    // are; larger or non-USB disks are walked.
    if (!disk.is_usb || disk.device_sectors > kUsbTableScanSectors) {
      auto found = sources.table_scan(disk, gaps);
      // A disk without a walkable table still offers its gaps.
      if (found.empty()) found = std::move(gaps);
      for (auto& record : found) out.partitions.push_back(std::move(record));
    } else {
      for (auto& gap : gaps) out.partitions.push_back(std::move(gap));
    }
  }
}

// Step 5: disks that no entry names get an entry of the whole disk.
void AddBareDisks(Gathered& out) {
  // A disk counts as named if any partition entry carries its disk_number, gaps and table-walk
  // finds included.
  for (const auto& disk : out.disks) {
    const bool named =
        std::any_of(out.partitions.begin(), out.partitions.end(),
                    [&](const PartInfo& p) { return p.disk_number == disk.disk_number; });
    if (named) continue;
    PartInfo whole = disk;
    whole.sector_count = disk.device_sectors;
    whole.kind = PartKind::Region;
    out.partitions.push_back(std::move(whole));
  }
}

// Publishes the lists and sets the state to `final_state` in one step, unless a stop came
// first: then nothing changes and the state stays 2.
void Publish(EnumerationRun& run, Gathered& lists, uint32_t final_state) {
  // The lists are moved out before locking, so the lock covers only the swap; readers holding the
  // old shared_ptr keep the old lists.
  auto published = std::make_shared<DeviceLists>();
  published->disks = std::move(lists.disks);
  published->partitions = std::move(lists.partitions);
  published->mount_points = std::move(lists.mount_points);
  std::lock_guard<std::mutex> guard(run.lock);
  uint32_t expected = kEnumRunning;
  // The compare-exchange from kEnumRunning makes Publish and Stop exclusive. If Stop came first,
  // nothing changes. If Publish wins, a later Stop finds the state no longer running and does
  // nothing.
  if (!run.state.compare_exchange_strong(expected, final_state)) return;
  run.published = std::move(published);
  // A kEnumStopped publish (no disk opened) still replaces the lists with empty ones, but does not
  // count as completed.
  if (final_state == kEnumDone) run.completed_once = true;
}

void GetAllPartInfoThread(EnumerationRun& run, EnumerationOptions options) {
  ThreadScope scope("GetAllPartInfoThread");
  const bool deep = options.deep_recovery;
  const EnumerationSources sources = WithDefaults(std::move(options.sources), deep);
  const uint64_t threshold = deep ? kDeepGapThreshold : kRegionThreshold;

  Gathered lists;
  // The disk list is queried once and served to GatherDisks through `listed`, so its numbering and
  // DiskNamed's lookups see one and the same order.
  const auto all_disks = sources.list_disks();
  EnumerationSources listed = sources;
  listed.list_disks = [&] { return all_disks; };
  GatherDisks(run, options, listed, lists);
  if (lists.disks.empty()) {
    // No disk could be opened: the window shows no list.
    Publish(run, lists, kEnumStopped);
    return;
  }
  GatherVolumes(run, sources, all_disks, lists);
  GatherGaps(run, sources, threshold, lists);
  AddBareDisks(lists);
  // AddBareDisks does not poll for a stop, so the stop is checked once more before publishing.
  if (StopRequested(run)) return;
  Publish(run, lists, kEnumDone);
}

}  // namespace

// ---- The run ----------------------------------------------------------------------------

DeviceEnumerator::DeviceEnumerator() : run_(std::make_shared<EnumerationRun>()) {}

DeviceEnumerator::~DeviceEnumerator() {
  // Stop first, so the thread leaves its gather loop; Wait then joins it.
  Stop();
  Wait();
}

bool DeviceEnumerator::Start(EnumerationOptions options) {
  EnumerationRun& run = *run_;
  std::unique_lock<std::mutex> guard(run.lock);
  if (run.running) return false;
  // A finished previous thread must be joined before `thread` is assigned, because assigning to a
  // joinable std::thread calls std::terminate.
  if (run.thread.joinable()) run.thread.join();  // the previous run has ended
  run.running = true;
  run.state.store(kEnumRunning);
  run.status.Clear();
  // The lambda holds its own shared_ptr to the run.
  run.thread = std::thread([shared = run_, options = std::move(options)]() mutable {
    GetAllPartInfoThread(*shared, std::move(options));
    // `running` is cleared and `ended` notified under the lock, so a waiter checking its predicate
    // cannot miss the end.
    std::lock_guard<std::mutex> end_guard(shared->lock);
    shared->running = false;
    shared->ended.notify_all();
  });
  return true;
}

uint32_t DeviceEnumerator::State() const {
  return run_->state.load();
}

void DeviceEnumerator::Stop() {
  uint32_t expected = kEnumRunning;
  // Only running -> stopped; on a finished or already stopped run this has no effect.
  run_->state.compare_exchange_strong(expected, kEnumStopped);
}

bool DeviceEnumerator::Running() const {
  std::lock_guard<std::mutex> guard(run_->lock);
  return run_->running;
}

void DeviceEnumerator::Wait() {
  EnumerationRun& run = *run_;
  std::unique_lock<std::mutex> guard(run.lock);
  // The thread clears `running` as its last step, so the join that follows only waits for it to
  // return.
  run.ended.wait(guard, [&] { return !run.running; });
  if (run.thread.joinable()) run.thread.join();
}

bool DeviceEnumerator::CompletedOnce() const {
  std::lock_guard<std::mutex> guard(run_->lock);
  return run_->completed_once;
}

std::shared_ptr<const DeviceLists> DeviceEnumerator::Lists() const {
  std::lock_guard<std::mutex> guard(run_->lock);
  return run_->published;
}

bool DeviceEnumerator::Enumerate(uint32_t view, std::vector<PartInfo>& list,
                                 const EnumerationProgress& progress, EnumerationOptions options) {
  list.clear();
  // When a run is already going, Start returns false without using `options`, and the loop follows
  // the existing run.
  Start(std::move(options));  // when one runs already, follow that one
  EnumerationRun& run = *run_;
  StatusRecord record;
  for (;;) {
    // At most one status record is handed over per poll.
    if (progress && run.status.Take(record)) progress(record);
    // The display polls every 100 ms; the end of the run ends the wait at once.
    std::unique_lock<std::mutex> guard(run.lock);
    // Also ends when the state leaves kEnumRunning, so a Stop from `progress` ends the loop before
    // the thread has finished; Wait then joins it.
    if (run.ended.wait_for(guard, std::chrono::milliseconds(100),
                           [&] { return !run.running || run.state.load() != kEnumRunning; }))
      break;
  }
  Wait();
  // Drains one last record after the thread has ended.
  if (progress && run_->status.Take(record)) progress(record);
  // A stopped run leaves `list` empty and returns false.
  if (State() != kEnumDone) return false;
  list = Lists()->DeviceList(view);
  return std::any_of(list.begin(), list.end(), [](const PartInfo& p) { return p.shown == 1; });
}

// ---- The lists ----------------------------------------------------------------------------

std::u16string DeviceLists::MountPointOf(const PartInfo& record) const {
  // Entries without a volume path (gaps, regions, disks) get "".
  if (record.volume_path.empty()) return {};
  const auto found = mount_points.find(record.volume_path);
  return found == mount_points.end() ? std::u16string() : found->second;
}

std::vector<PartInfo> DeviceLists::DeviceList(uint32_t view) const {
  return BuildDeviceList(view, partitions, disks);
}

std::vector<PartInfo> BuildDeviceList(uint32_t view, const std::vector<PartInfo>& partitions,
                                      const std::vector<PartInfo>& disks) {
  std::vector<PartInfo> list;
  list.reserve(partitions.size() + disks.size());
  for (const auto& p : partitions) {
    PartInfo copy = p;
    const bool has_path = !p.volume_path.empty();
    bool shown = false;
    // View numbers above 4 show no partition entry.
    switch (view) {
      case 0:
        shown = true;
        break;
      case 1:
        shown = has_path;
        break;
      case 2:
        shown = !has_path;
        break;
      case 3:
        shown = p.is_usb != 0;
        break;
      case 4:
        shown = has_path;
        break;
      default:
        break;
    }
    copy.shown = shown ? 1 : 0;
    list.push_back(std::move(copy));
  }
  for (const auto& d : disks) {
    PartInfo copy = d;
    // Disks are shown in views 0, 2 and 4, and in view 3 only if is_usb is set.
    const bool shown = view == 0 || view == 2 || view == 4 || (view == 3 && d.is_usb != 0);
    copy.shown = shown ? 1 : 0;
    list.push_back(std::move(copy));
  }
  return list;
}

std::vector<PartInfo> DeviceLists::VolumesOverlapping(uint32_t disk_number, uint64_t first,
                                                      uint64_t count,
                                                      const PartInfo& current) const {
  std::vector<PartInfo> found;
  for (const auto& p : partitions) {
    // is_volume is set only for mounted volumes matched to a recorded disk.
    if (!p.is_volume) continue;
    if (current.is_volume) {
      // When `current` is a volume, at most one entry is returned, matched by path alone, whatever
      // the disk or range.
      if (p.volume_path == current.volume_path) {
        found.push_back(p);
        break;
      }
      continue;
    }
    // Subtracting after the >= check avoids overflow in first + count. For example, with first 100
    // and count 50, offset 149 is in and 150 is out.
    if (p.disk_number == disk_number && p.volume_offset >= first && p.volume_offset - first < count)
      found.push_back(p);
  }
  return found;
}

// ---- Pieces --------------------------------------------------------------------------------

std::u16string DisplayName(const PartInfo& record, std::u16string_view mount_point) {
  std::u16string name;
  // A label of 32 or more characters is dropped, and the name then starts with " (".
  if (!record.label.empty() && record.label.size() < 32) name = record.label;
  name += u" (";
  name += mount_point.empty() ? std::u16string_view(u"*") : mount_point;
  name += u" ";
  name += record.fs_name;
  name += u")";
  return name;
}

std::vector<SectorRange> GapRanges(std::vector<SectorRange> extents, uint64_t device_sectors,
                                   uint64_t threshold) {
  // A single forward sweep needs the extents ordered by start.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const SectorRange& a, const SectorRange& b) { return a.start < b.start; });
  std::vector<SectorRange> gaps;
  // `end` is the first sector not yet covered by any extent seen.
  uint64_t end = 0;
  for (const auto& extent : extents) {
    // Example: threshold 10, extents {0,100} and {120,50}, device 175. The hole of 20 > 10 gives
    // {100,20}, end becomes 170, and the tail of 5 is not listed.
    if (extent.start > end && extent.start - end > threshold)
      gaps.push_back({end, extent.start - end});
    // An extent nested in an earlier one must not pull the end back and open a false gap.
    end = std::max(end, SaturatingAdd(extent.start, extent.count));
  }
  // The `device_sectors > end` test keeps extents that reach past the disk from underflowing.
  if (device_sectors > end && device_sectors - end > threshold)
    gaps.push_back({end, device_sectors - end});
  return gaps;
}

std::vector<PartInfo> GapsOfDisk(const PartInfo& disk, const std::vector<PartInfo>& partitions,
                                 uint64_t threshold) {
  std::vector<SectorRange> taken;
  for (const auto& p : partitions)
    if (p.disk_number == disk.disk_number) taken.push_back({p.volume_offset, p.sector_count});
  std::vector<PartInfo> gaps;
  for (const auto& range : GapRanges(std::move(taken), disk.device_sectors, threshold)) {
    PartInfo gap = disk;
    gap.start_lba = range.start;
    gap.sector_count = range.count;
    gap.kind = PartKind::Region;
    gaps.push_back(std::move(gap));
  }
  return gaps;
}

std::u16string VolumeFsName(const platform::VolumeProbe& probe) {
  if (probe.type == "ntfs" || probe.type == "ntfs3") return u"NTFS";
  // A vfat volume whose version is not FAT32 is named "FAT", which FsTypeOfVolumeName maps to
  // Fat16.
  if (probe.type == "vfat") return probe.version == "FAT32" ? u"FAT32" : u"FAT";
  if (probe.type == "exfat") return u"exFAT";
  // Any other type passes through unchanged, only widened.
  return Widen(probe.type);
}

FsType FsTypeOfVolumeName(std::u16string_view fs_name) {
  if (fs_name == u"NTFS") return FsType::Ntfs;
  if (fs_name == u"FAT") return FsType::Fat16;
  if (fs_name == u"FAT32") return FsType::Fat32;
  if (fs_name == u"exFAT") return FsType::Exfat;
  return FsType::None;
}

std::u16string DiskDescriptionText(std::string_view vendor, std::string_view model) {
  // The vendor is stripped before joining, so no double space appears. An empty vendor leaves the
  // model alone, and the final strip trims the model's trailing spaces.
  std::string text = StripTrailingSpaces(std::string(vendor));
  if (!text.empty()) text += ' ';
  text += model;
  return Widen(StripTrailingSpaces(std::move(text)));
}

// ---- Device arrival and removal ------------------------------------------------------------

struct DeviceChangeWatcher::State {
  std::mutex lock;
  std::condition_variable wake;
  uint32_t delay_ms = 1000;
  // Set by Schedule; the worker clears it just before calling refresh.
  bool pending = false;
  bool quit = false;
  // Each Schedule moves this forward.
  std::chrono::steady_clock::time_point due;
  std::thread worker;

  // A device came or went: refresh once the settle time has passed; later events push
  // the time back, so a burst gives one refresh.
  void Schedule() {
    std::lock_guard<std::mutex> guard(lock);
    pending = true;
    // Example: with a delay of 1000 ms, events at 0 ms and 600 ms give one refresh at about 1600
    // ms.
    due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    wake.notify_all();
  }
};

DeviceChangeWatcher::DeviceChangeWatcher(std::function<void()> refresh, uint32_t delay_ms)
    : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state->delay_ms = delay_ms;
  // The worker holds a raw pointer; the destructor joins it before state_ can be released.
  state->worker = std::thread([state, refresh = std::move(refresh)] {
    std::unique_lock<std::mutex> guard(state->lock);
    for (;;) {
      state->wake.wait(guard, [&] { return state->quit || state->pending; });
      // The worker waits again because `due` may move later while it sleeps, and because wakeups
      // can be spurious.
      while (!state->quit && std::chrono::steady_clock::now() < state->due)
        state->wake.wait_until(guard, state->due);
      if (state->quit) return;
      state->pending = false;
      // The lock is released during refresh, so Schedule is not blocked. An event during a refresh
      // sets `pending` again and yields one more refresh.
      guard.unlock();
      if (refresh) refresh();
      guard.lock();
    }
  });
  std::weak_ptr<State> weak = state_;
  // The callback's arguments are ignored, and through the weak_ptr it does nothing once the state
  // is gone.
  monitor_ = platform::StartUsbStorageMonitor([weak](bool, const std::string&) {
    if (auto s = weak.lock()) s->Schedule();
  });
}

DeviceChangeWatcher::~DeviceChangeWatcher() {
  // The monitor is released before `quit` is set and the worker joined.
  monitor_.reset();  // no more events from here on
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->quit = true;
    state_->wake.notify_all();
  }
  // If a refresh is in progress, the destructor waits for it to return.
  state_->worker.join();
}

bool DeviceChangeWatcher::Monitoring() const {
  // False when the platform monitor could not be started; Notify still schedules refreshes by
  // hand.
  return monitor_ != nullptr;
}

void DeviceChangeWatcher::Notify() {
  state_->Schedule();
}

}  // namespace salvor

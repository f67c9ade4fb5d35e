// The device list: physical disks, and the partitions behind the device window (mounted
// volumes, partitions the tables reveal, unpartitioned stretches, disks without volumes).
// `GetAllPartInfoThread` builds both lists on a worker thread of a `DeviceEnumerator`
// and publishes them in one step as an unchanging `DeviceLists`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "device/status_mailbox.h"
#include "platform/platform.h"

namespace salvor {

// Values of the enumeration state cell.
enum EnumerationStateValue : uint32_t {
  kEnumRunning = 0,
  kEnumStopped = 2,  // stop requested, or no disk could be opened
  kEnumDone = 3,
};

inline constexpr uint32_t kMaxDisks = 64;
// USB disks at most this large get their gaps listed as they are, without a table walk.
inline constexpr uint64_t kUsbTableScanSectors = 0x10DFFFFF;
// Gap threshold of a device list for deep recovery (800 MiB).
inline constexpr uint64_t kDeepGapThreshold = 0x190000;
// Volumes the platform cannot name are identified from their sectors from this size on.
inline constexpr uint64_t kIdentifyVolumeMinSectors = 0x20001;
// disk_number of a volume whose disk is not in the disk list.
inline constexpr uint32_t kNoDisk = 0xFFFFFFFF;

// What the enumeration asks of the system. Tests replace some members; empty members use
// the platform's own queries and the partition-table walk.
struct EnumerationSources {
  std::function<std::vector<platform::BlockDisk>()> list_disks;
  std::function<std::vector<platform::MountedVolume>()> list_volumes;
  std::function<std::optional<platform::VolumeProbe>(std::u16string_view device_path)> probe;
  std::function<std::optional<platform::FileSystemSpace>(std::u16string_view mount_point)> space;
  std::function<std::vector<PartInfo>(const PartInfo& disk, std::vector<PartInfo>& gaps)>
      table_scan;
};

struct EnumerationOptions {
  // The gap thresholds of deep recovery, for a device list to scan in that mode.
  bool deep_recovery = false;
  // Pause after each disk is opened, so a progress dialog can show it; 0 for none.
  uint32_t disk_pause_ms = 0;
  EnumerationSources sources;
};

// ---- What one enumeration found ------------------------------------------------------

// The lists one enumeration publishes in one step. A published value never changes, so
// a scan can keep the lists its target was chosen from while the device window refreshes.
struct DeviceLists {
  std::vector<PartInfo> disks;
  std::vector<PartInfo> partitions;
  std::map<std::u16string, std::u16string> mount_points;  // volume_path -> mount point

  // The mount point of a volume of the partition list (by volume_path); "" for others.
  // The mount point plays the part a drive letter plays elsewhere.
  std::u16string MountPointOf(const PartInfo& record) const;
  // BuildDeviceList over these lists.
  std::vector<PartInfo> DeviceList(uint32_t view) const;
  // Partition-list volumes on `disk_number` whose volume_offset lies in [first, first +
  // count); when `current` is itself a volume, the entry with its volume_path instead.
  std::vector<PartInfo> VolumesOverlapping(uint32_t disk_number, uint64_t first, uint64_t count,
                                           const PartInfo& current) const;
};

// Every partition-list entry, then every disk-list entry; Shown = 1 for those the view
// shows: 0 everything; 1 partitions with a volume path; 2 partitions without one and all
// disks; 3 partitions and disks with is_usb; 4 partitions with a volume path and all disks.
std::vector<PartInfo> BuildDeviceList(uint32_t view, const std::vector<PartInfo>& partitions,
                                      const std::vector<PartInfo>& disks);

// ---- The enumeration run --------------------------------------------------------------

using EnumerationProgress = std::function<void(const StatusRecord& record)>;

// The state one enumerator shares with its thread.
struct EnumerationRun;

// Runs `GetAllPartInfoThread` and keeps the lists of its last complete run. A front end
// owns one; there is never a second run of one enumerator at the same time, but two
// enumerators know nothing of each other.
class DeviceEnumerator {
 public:
  DeviceEnumerator();
  // Stops a running enumeration and waits for its thread.
  ~DeviceEnumerator();
  DeviceEnumerator(const DeviceEnumerator&) = delete;
  DeviceEnumerator& operator=(const DeviceEnumerator&) = delete;

  // Empties the run's status mailbox, sets the state to running and starts the thread.
  // False when a run is already going.
  bool Start(EnumerationOptions options = {});
  // The state cell.
  uint32_t State() const;
  // Asks the running enumeration to stop; it then publishes nothing and the state stays 2.
  void Stop();
  bool Running() const;
  // Waits until the thread has ended.
  void Wait();
  // Whether a run has completed (state 3) at least once.
  bool CompletedOnce() const;

  // Runs an enumeration to its end (or joins the one already running), handing every
  // status record to `progress` as the progress display polls them (every 100 ms);
  // `progress` may call Stop. When the state ends at 3, `list` receives the lists'
  // DeviceList(view). Returns whether any entry of that list is shown.
  bool Enumerate(uint32_t view, std::vector<PartInfo>& list,
                 const EnumerationProgress& progress = {}, EnumerationOptions options = {});

  // The lists of the last complete run (empty lists before the first).
  std::shared_ptr<const DeviceLists> Lists() const;

 private:
  std::shared_ptr<EnumerationRun> run_;
};

// ---- The pieces of the thread ---------------------------------------------------------

// "Label (MOUNTPOINT FS)": the label only when it has 1 to 31 characters, "*" for a
// missing mount point.
std::u16string DisplayName(const PartInfo& record, std::u16string_view mount_point);

// Unallocated stretches of a disk around the extents [start, start + count) that volumes
// occupy: holes longer than `threshold` (strictly), and the tail past the last extent.
struct SectorRange {
  uint64_t start = 0;
  uint64_t count = 0;
  bool operator==(const SectorRange&) const = default;
};
std::vector<SectorRange> GapRanges(std::vector<SectorRange> extents, uint64_t device_sectors,
                                   uint64_t threshold);
// The gaps of `disk` as Kind 2 copies of the disk record, from the partition-list entries
// on its disk_number (extent [volume_offset, volume_offset + sector_count)).
std::vector<PartInfo> GapsOfDisk(const PartInfo& disk, const std::vector<PartInfo>& partitions,
                                 uint64_t threshold);

// The name a volume's file system goes by in the device list, from what blkid reports
// ("ntfs" -> "NTFS", vfat FAT32 -> "FAT32", other vfat -> "FAT", "exfat" -> "exFAT"),
// and the fs_type of such a name (0 for names the engine does not parse).
std::u16string VolumeFsName(const platform::VolumeProbe& probe);
FsType FsTypeOfVolumeName(std::u16string_view fs_name);

// "Vendor Model" as the device window shows a disk; "" when neither is known.
std::u16string DiskDescriptionText(std::string_view vendor, std::string_view model);

// ---- Device arrival and removal -------------------------------------------------------

// Calls `refresh` once, `delay_ms` after USB storage came or went; events that arrive
// while a refresh is pending fold into it. The refresh runs on the watcher's own thread.
class DeviceChangeWatcher {
 public:
  explicit DeviceChangeWatcher(std::function<void()> refresh, uint32_t delay_ms = 1000);
  ~DeviceChangeWatcher();
  DeviceChangeWatcher(const DeviceChangeWatcher&) = delete;
  DeviceChangeWatcher& operator=(const DeviceChangeWatcher&) = delete;

  // Whether the system's device monitor could be started.
  bool Monitoring() const;
  // What the monitor calls for each USB storage arrival or removal.
  void Notify();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::DeviceMonitor> monitor_;
};

}  // namespace salvor

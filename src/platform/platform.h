// The one interface through which the engine reaches the operating system. Only this
// folder includes OS headers; platform/linux implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace salvor::platform {

// ---- Memory ---------------------------------------------------------------------------

struct MemoryStatus {
  uint64_t total_mib = 0;
  uint64_t available_mib = 0;
};
std::optional<MemoryStatus> QueryMemoryStatus();

// A short description of the operating system ("Linux 6.1.0 x86_64").
std::string OsDescription();

// ---- Time -----------------------------------------------------------------------------

struct CivilTime {
  int year = 0;   // full year, e.g. 2024
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Seconds since the Unix epoch (UTC) <-> local civil time, through the time-zone database.
std::optional<CivilTime> UtcSecondsToLocal(int64_t unix_seconds);
std::optional<int64_t> LocalToUtcSeconds(const CivilTime& local);
std::optional<CivilTime> UtcSecondsToUtc(int64_t unix_seconds);
std::optional<int64_t> UtcToUtcSeconds(const CivilTime& utc);
int64_t NowUtcSeconds();

// ---- Text -----------------------------------------------------------------------------

// 8-bit text in a Windows code page (936, 1252, 866, ...) <-> UTF-16, through iconv.
// Bytes that cannot be converted become U+FFFD (decode) or '_' (encode).
std::u16string DecodeCodePage(uint32_t code_page, std::string_view bytes);
std::string EncodeCodePage(uint32_t code_page, std::u16string_view text);
bool CodePageSupported(uint32_t code_page);

// ---- Folders and files ----------------------------------------------------------------

std::u16string ProgramFolder();     // folder of the running executable
std::u16string DesktopFolder();     // XDG desktop folder
std::u16string UserDataFolder();    // $XDG_DATA_HOME/salvor, created on demand
std::u16string UserStateFolder();   // $XDG_STATE_HOME/salvor, created on demand
std::u16string UserConfigFolder();  // $XDG_CONFIG_HOME/salvor, created on demand
std::u16string UserCacheFolder();   // $XDG_CACHE_HOME/salvor, created on demand
std::u16string RuntimeFolder();     // $XDG_RUNTIME_DIR, else a private folder under /tmp
bool FolderIsWritable(std::u16string_view folder);

// UTF-16 engine path <-> UTF-8 path of the file system. Linux names are bytes, not
// always valid UTF-8: FromNativePath keeps each invalid byte as a lone surrogate
// U+DC80..U+DCFF, which ToNativePath turns back into the byte, so a name read from a
// folder opens again. Paths holding NUL are refused by every call that takes a path.
std::string ToNativePath(std::u16string_view path);
std::u16string FromNativePath(std::string_view path);

// UTF-8 <-> UTF-16 that never fails: invalid UTF-8 (overlong forms, surrogates, values
// past U+10FFFF, truncated sequences) and lone surrogates become U+FFFD. The one
// implementation behind base's Utf8ToUtf16 and Utf16ToUtf8.
std::u16string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u16string_view text);

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWholeFile(std::u16string_view path);

// Sets modification and access times (Linux keeps no creation time).
bool SetFileTimes(std::u16string_view path, int64_t modified_unix_seconds,
                  int64_t accessed_unix_seconds);

uint64_t CurrentThreadId();
void SleepMs(uint32_t ms);

// Whether standard input (0), output (1) or error (2) is a terminal.
bool IsTerminal(int stream);

// Calls `callback` when the user presses Ctrl-C, the terminal hangs up or the process is
// asked to terminate. With `once`, a second request ends the program as usual; without,
// every request reaches the callback (while output is being finished). The callback runs
// in a signal handler: it may only store to lock-free atomics. Null restores the default
// handling.
using InterruptCallback = void (*)();
void InstallInterruptHandler(InterruptCallback callback, bool once = true);

// The system's text for an errno value ("No space left on device").
std::string ErrorText(int error);

// Appends one line to the log file `name` in the user's state folder. The folder must be
// ours (owner checked, not a link) and the file a regular file of ours, opened without
// following links; when it has grown past `limit_bytes` it is moved to "name.1" first.
// False when the line could not be written.
bool AppendToStateLog(std::string_view name, std::string_view line, uint64_t limit_bytes);

// INI reading in the manner of a private-profile reader: [section] key=value, keys
// case-insensitive; returns "" when the file, section or key is missing.
std::u16string ReadIniValue(std::u16string_view file, std::u16string_view section,
                            std::u16string_view key);

// ---- Program libraries ----------------------------------------------------------------

// A shared library loaded at run time; unloaded when destroyed.
class ProgramLibrary {
 public:
  virtual ~ProgramLibrary() = default;
  // The exported symbol `name`, or null.
  virtual void* Symbol(const char* name) const = 0;
};
// Loads the library `file_name` from the program's own folder (ProgramFolder) and from
// nowhere else: a name holding a path separator is refused, and the search path of the
// system is never consulted. Null when it is absent or cannot be loaded; `error` gets why.
std::unique_ptr<ProgramLibrary> LoadProgramLibrary(std::u16string_view file_name,
                                                   std::string* error = nullptr);

// ---- Single instance ------------------------------------------------------------------

// Holds an flock on a lock file named after the mutex in the runtime folder.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};
// nullptr when another process already holds the lock of that name.
std::unique_ptr<InstanceLock> AcquireInstanceLock(std::u16string_view name);

// ---- Raw devices ----------------------------------------------------------------------

// Error codes are errno values. These mean the device itself is gone: ENODEV, ENXIO,
// ENOENT, ESHUTDOWN, and ENOMEDIUM (the card was taken out of its reader).
bool IsDeviceGoneError(int error);

// A device or image opened read-only for sector reads.
class RawDevice {
 public:
  virtual ~RawDevice() = default;

  // Length in bytes, trying in order: the block-device size query, the file size, the
  // size of the mounted file system on it, the position of the end. 0 when unknown.
  virtual uint64_t Length() = 0;

  // Reads `bytes` at `offset` into `buffer`, waiting at most `timeout_ms`. Returns the
  // number of bytes transferred; on a short or failed transfer `error` gets an errno
  // (ETIMEDOUT when the wait ran out, ENODATA when the end of the device came first),
  // else 0. A transfer abandoned after its time-out never writes into `buffer`
  // afterwards. `timeout_ms` 0 waits without limit. Any offset and length may be asked:
  // alignment for unbuffered access is handled inside.
  virtual uint32_t Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms,
                        int& error) = 0;

  // The wait in milliseconds for one transfer of `bytes`.
  using TransferWait = uint32_t (*)(uint32_t bytes);

  // Reads `total_bytes` at `offset` into `buffer` as consecutive pieces of `piece_bytes`
  // (the last one may be shorter), each a transfer with its own wait `wait(size)` as Read
  // gives it. Returns the bytes read in order from the start: all of them, or fewer when a
  // piece failed, with `error` set as Read sets it for that piece (0 when all were read).
  // Pieces given up on never write into `buffer` afterwards. The default reads the pieces
  // one after the other; a device may keep several in flight at once.
  virtual uint64_t ReadPieces(uint64_t offset, uint32_t piece_bytes, uint64_t total_bytes,
                              void* buffer, TransferWait wait, int& error);
};

// Opens a block device or image file; nullptr with `error` set on failure. Writing
// access is never requested: the engine only reads the devices it examines.
std::unique_ptr<RawDevice> OpenRawDevice(std::u16string_view path, int& error);

// Tests replace the opener to put a fault-injecting device behind every open.
using RawDeviceOpener =
    std::function<std::unique_ptr<RawDevice>(std::u16string_view path, int& error)>;
void SetRawDeviceOpener(RawDeviceOpener opener);  // empty restores the real one

// ---- Device identity ------------------------------------------------------------------

// Who a device is, independent of the path it has now: a re-plugged USB stick usually
// comes back under another /dev name, and another stick may take the old one.
struct DeviceIdentity {
  std::string id;       // persistent name (by-id link, serial, backing file); "" unknown
  uint64_t length = 0;  // bytes; 0 unknown
  bool Known() const { return !id.empty() || length != 0; }
  bool operator==(const DeviceIdentity&) const = default;
};

// The identity of the device or image at `path`; nullopt when it cannot be queried.
std::optional<DeviceIdentity> QueryDeviceIdentity(std::u16string_view path);
// The path under which the device with `identity` is present now; "" when it is not.
std::u16string LocateDevice(const DeviceIdentity& identity);

// Tests replace both queries together; empty functions restore the real ones.
using DeviceIdentityQuery = std::function<std::optional<DeviceIdentity>(std::u16string_view)>;
using DeviceLocator = std::function<std::u16string(const DeviceIdentity&)>;
void SetDeviceIdentityHooks(DeviceIdentityQuery query, DeviceLocator locate);

// ---- Block devices and mounted volumes ------------------------------------------------

// One whole-disk block device (sd*, nvme*n*, mmcblk*, vd*, xvd*, hd*, and loop* with a
// backing file). Texts are UTF-8.
struct BlockDisk {
  std::string name;          // "sda"
  std::string device_path;   // "/dev/sda"
  uint64_t bytes = 0;        // sysfs size; 0 when unknown
  std::string vendor;        // udev ID_VENDOR, else sysfs device/vendor; trailing spaces kept
  std::string model;         // udev ID_MODEL, else sysfs device/model
  std::string bus;           // udev ID_BUS ("usb", "ata", "scsi", "nvme", ...); "" unknown
  std::string backing_file;  // loop devices only
  bool trim = false;         // queue/discard_max_bytes > 0
  bool removable = false;    // sysfs removable, or on the USB bus
  bool usb = false;          // ID_BUS=usb, or a USB device in the sysfs path
};
// Sorted by name, digit runs compared as numbers (loop2 before loop10).
std::vector<BlockDisk> ListBlockDisks();

// One block device (partition or whole disk) that holds a mounted file system.
struct MountedVolume {
  std::string name;           // "sdb1"
  std::string device_path;    // "/dev/sdb1"
  std::string mount_point;    // first mount of the device, its own root preferred
  std::string mount_fs;       // file-system type as mounted ("vfat", "fuseblk", ...)
  std::string disk_name;      // the whole disk it lies on ("sdb"); itself for a whole disk
  uint64_t start_sector = 0;  // first 512-byte sector on that disk
  uint64_t size_sectors = 0;  // length in 512-byte sectors
  bool removable = false;     // the disk's removable flag, or the disk is on the USB bus
};
// In the order of /proc/self/mountinfo, one entry per block device.
std::vector<MountedVolume> ListMountedVolumes();

// What libblkid says of a volume. Texts are UTF-8.
struct VolumeProbe {
  std::string type;     // TYPE: "ntfs", "vfat", "exfat", "ext4", ...
  std::string version;  // VERSION: "FAT16", "FAT32", ...
  std::string label;    // LABEL
  std::string uuid;     // UUID as printed by blkid
  uint32_t serial = 0;  // the low 32 bits of the hexadecimal UUID (the volume serial)
};
// nullopt when the device cannot be opened or holds nothing blkid recognises.
std::optional<VolumeProbe> ProbeVolume(std::u16string_view device_path);

struct FileSystemSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // available to the user
};
std::optional<FileSystemSpace> QueryFileSystemSpace(std::u16string_view mount_point);

// Watches the block subsystem for USB storage coming and going. The callback runs on the
// monitor's own thread with the device path ("/dev/sdc") and whether it arrived.
class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;  // stops the thread
};
using DeviceChangeCallback = std::function<void(bool arrived, const std::string& device_path)>;
// nullptr when udev cannot be reached.
std::unique_ptr<DeviceMonitor> StartUsbStorageMonitor(DeviceChangeCallback callback);

// The same events for a caller that waits on a descriptor in its own event loop: Fd()
// becomes readable when events wait, and TakeEvents() reads them without blocking.
struct DeviceEvent {
  bool arrived = false;
  std::string device_path;
};
class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  virtual int Fd() const = 0;
  // The USB storage arrivals and removals that wait; other block events are dropped.
  virtual std::vector<DeviceEvent> TakeEvents() = 0;
};
// nullptr when udev cannot be reached.
std::unique_ptr<DeviceEventSource> OpenUsbStorageEvents();

// ---- Scan saves ------------------------------------------------------------------------

// "ScanSave" in the XDG data folder of the user the program works for (the invoking user
// when it runs as root through sudo or pkexec), created private; "" when it cannot be.
std::u16string ScanSaveFolder();

// A file written under a temporary name in `folder` and given its name only by Commit,
// which replaces an existing file of that name; readers never see half a file. Dropped
// without Commit, the temporary file is removed.
class ReplacingFile {
 public:
  virtual ~ReplacingFile() = default;
  virtual bool Write(const void* data, size_t bytes) = 0;
  virtual bool Commit() = 0;
};
// `name` must be a plain file name (no "/", not "." or ".."); nullptr when the file
// cannot be made.
std::unique_ptr<ReplacingFile> CreateReplacingFile(std::u16string_view folder,
                                                   std::u16string_view name);

// A regular file opened for reading without following a symbolic link.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Bytes read (fewer only at the end of the file or on an error).
  virtual size_t Read(void* data, size_t bytes) = 0;
  virtual uint64_t Size() const = 0;
};
std::unique_ptr<InputFile> OpenInputFile(std::u16string_view path);

// The path of the regular file `name` directly inside `folder`: "" when `name` is not a
// plain file name or the entry is missing, a symbolic link or not a regular file.
std::u16string RegularFileInFolder(std::u16string_view folder, std::u16string_view name);
// Removes the regular file `name` directly inside `folder` (never a link, a folder or
// anything outside); true when it was removed.
bool RemoveFileInFolder(std::u16string_view folder, std::u16string_view name);

// ---- Recovered-file output ------------------------------------------------------------

// The user on whose behalf the program runs: when it runs as root through sudo (SUDO_UID,
// SUDO_GID) or pkexec (PKEXEC_UID), what it creates is given to that user.
struct FileOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// nullopt when the program does not run as root on someone else's behalf.
std::optional<FileOwner> InvokingUser();
// Whether the program runs with the administrator's rights (effective user 0).
bool RunningAsAdministrator();

// A file being written by the recovery writer.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all `bytes` at the end of what was written; false on any failure.
  virtual bool Write(const void* data, size_t bytes) = 0;
  virtual bool Truncate(uint64_t bytes) = 0;
  // Modification and access time (Linux keeps no creation time).
  virtual bool SetTimes(int64_t modified_unix_seconds, int64_t accessed_unix_seconds) = 0;
  // Closes the file; false when the data could not be flushed.
  virtual bool Close() = 0;
  // The errno of the last failed call; 0 when none failed.
  virtual int LastError() const = 0;
};

// A folder held open. Entries are created relative to it, one name at a time: a name is
// never split at "/" and a symbolic link in the folder is never followed, so nothing made
// through it can land outside it.
class OutputFolder {
 public:
  virtual ~OutputFolder() = default;
  // The path the folder was reached by, for texts and for opening it later.
  virtual const std::u16string& Path() const = 0;
  // Longest name in bytes the folder's file system accepts (usually 255).
  virtual uint32_t MaxNameBytes() const = 0;
  // Opens the subfolder `name`, creating it when missing. A name that holds "/" or NUL,
  // "." or "..", or that is a symbolic link or not a folder, fails with `error` set.
  virtual std::unique_ptr<OutputFolder> MakeFolder(std::u16string_view name, int& error) = 0;
  // Creates the new file `name`, never replacing anything: EEXIST when an entry of that
  // name exists (a dangling symbolic link included).
  virtual std::unique_ptr<OutputFile> CreateFile(std::u16string_view name, int& error) = 0;
  // Whether an entry of that name exists (links are not followed).
  virtual bool Exists(std::u16string_view name) = 0;
  // Gives the file `from` the name `to`, never replacing an entry: EEXIST when `to` is
  // taken.
  virtual bool RenameFile(std::u16string_view from, std::u16string_view to, int& error) = 0;
  // Removes the file `name` (never a folder or what a link points at).
  virtual bool RemoveFile(std::u16string_view name) = 0;
};

// Opens the folder the user chose; `owner`, when given, receives every folder and file
// created below it. nullptr with `error` set when it is not an existing folder.
std::unique_ptr<OutputFolder> OpenOutputFolder(std::u16string_view path,
                                               std::optional<FileOwner> owner, int& error);
// Creates a new private folder (mode 0700, an unpredictable name starting with `prefix`)
// inside `parent`.
std::unique_ptr<OutputFolder> MakePrivateFolder(std::u16string_view parent,
                                                std::u16string_view prefix,
                                                std::optional<FileOwner> owner, int& error);

bool PathExists(std::u16string_view path);     // links are not followed
bool IsRegularFile(std::u16string_view path);  // links are not followed
bool IsFolder(std::u16string_view path);       // an existing folder (links followed)
// Removes a regular file; true when it is gone.
bool RemoveFile(std::u16string_view path);
// Whether any process (this one included) holds the file open, as far as /proc shows;
// false when the file is missing.
bool FileInUse(std::u16string_view path);

// Whether a new file can be created in the folder: 0, else the errno that refused it
// (EROFS, EACCES, ENOSPC, ...). The probe file is removed again.
int ProbeFolderWritable(std::u16string_view folder);

// The mount that holds `path`, as /proc/self/mountinfo describes it.
struct PathMount {
  std::string mount_point;
  std::string fs_type;  // "ext4", "fuseblk", "fuse", ...
  std::string source;   // the mount source: a device, an image file, "tmpfs", ...
};
std::optional<PathMount> MountOfPath(std::u16string_view path);
// Whether the file system holding `folder` is mounted straight from the file `file` (a
// FUSE driver given an image file): the mount source is that file by device and inode.
bool FolderMountedFromFile(std::u16string_view folder, std::u16string_view file);

// Bytes an ordinary write may still use on the file system that holds `path`.
std::optional<uint64_t> FreeBytesAt(std::u16string_view path);

// A stretch of a whole disk that some storage occupies. `linear`: sector N of the storage
// is sector start + N of the disk (partitions and whole disks); otherwise the storage
// only lies somewhere in the stretch (device mapper, loop devices).
struct StorageSpan {
  std::string disk;  // sysfs name of the whole disk ("sdb")
  uint64_t start = 0;
  uint64_t sectors = 0;
  bool linear = true;
};
// Where the file system that holds `path` lies; empty when on no disk (tmpfs, network,
// ...); nullopt when it cannot be told.
std::optional<std::vector<StorageSpan>> FileSystemSpans(std::u16string_view path);
// Where the device or image `device_path` itself lies: a block device's own stretch; for
// an image file, the loop devices that present it; empty for anything else.
std::optional<std::vector<StorageSpan>> DeviceSpans(std::u16string_view device_path);

// ---- Device images --------------------------------------------------------------------

// An image file being written: whole chunks at their own offsets.
class ImageFile {
 public:
  virtual ~ImageFile() = default;
  // Writes all `bytes` at `offset`; false on any failure (a short write included).
  virtual bool WriteAt(uint64_t offset, const void* data, size_t bytes) = 0;
  // Flushes and closes; false when the data could not be written out.
  virtual bool Close() = 0;
};
// Creates `path` as an empty regular file, emptying one that exists. Anything that is not
// a regular file (a block device, a folder, a link) is refused with `error` set, so an
// image never lands on a device.
bool CreateEmptyImageFile(std::u16string_view path, int& error);
// Opens an existing regular file for writing without emptying it; nullptr with `error`.
std::unique_ptr<ImageFile> OpenImageFile(std::u16string_view path, int& error);
// Whether `path` (or, for a file not made yet, its folder) lies on the file system that
// holds the running program; nullopt when it cannot be told.
std::optional<bool> OnProgramFileSystem(std::u16string_view path);
// Whether two paths name the same file or the same device (links followed).
bool SameFileOrDevice(std::u16string_view a, std::u16string_view b);
// Writes `bytes` as the whole content of `path` through a new temporary file in the same
// folder that is renamed over it once written and flushed, so `path` holds the old
// content or the new one, never a part. Anything at `path` that is not a regular file is
// refused (`error` EEXIST).
bool ReplaceFileWhole(std::u16string_view path, const void* data, size_t bytes, int& error);

// Opens a file or folder with the desktop's default application (xdg-open, given the path
// as one argument, no shell; as the invoking user when run through sudo or pkexec). True
// when the opener was started.
bool OpenWithDefaultApp(std::u16string_view path);

}  // namespace salvor::platform

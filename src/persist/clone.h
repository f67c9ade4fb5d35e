// Device images: cloning a device or partition sector by sector into a plain image file on
// the scan pipeline, the checks of the image path, the last image path, and opening an
// image in place of a device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/part_info.h"
#include "scan/pipeline.h"
#include "scan/progress.h"

namespace salvor {

inline constexpr uint64_t kImageMargin = 0x1F400000;          // 500 MiB
inline constexpr uint64_t kProgramVolumeMargin = 0x38800000;  // 904 MiB
inline constexpr uint64_t kMinImageBytes = 0x800000;          // one chunk
inline constexpr uint64_t kSmallChunkImageBytes = 0x21C0000000;
inline constexpr uint32_t kImageDiskNumber = 99;
inline constexpr uint64_t kCloneDeviceLimit = kCloneDeviceSectorLimit;

// Chunks a clone of `regionSectors` expects: bytes / 8,389,120 + 1.
uint32_t CloneExpectedChunks(uint64_t regionSectors);
// Free bytes an image of `regionBytes` needs: the region and the margin, the larger one on
// the file system that holds the running program.
uint64_t RequiredImageSpace(uint64_t regionBytes, bool onProgramFileSystem);

// Where AcceptImagePath learns about the chosen path; empty members ask the system.
struct ImageSpaceQueries {
  std::function<std::optional<uint64_t>(std::u16string_view)> free_bytes;
  std::function<std::optional<bool>(std::u16string_view)> on_program_file_system;
};

// What a clone run did; one flag per 8 MiB chunk of the device, for the map file.
struct CloneOutcome {
  CloneProgressRecord stats;
  bool stopped = false;
  bool write_failed = false;         // the image could not be opened or written
  uint64_t device_bytes = 0;         // bytes of the device the region lies on
  uint64_t first_byte = 0;           // region start in bytes
  uint64_t end_byte = 0;             // region end in bytes
  std::vector<uint8_t> chunk_state;  // per chunk of the device: 0 not read, 1 read, 2 failed
};

// One clone as a front end runs it: where the image path's free space is asked, where the
// last image path is kept, the image path chosen for it and, once its threads ended, what
// it did. The front end owns it; the clone's writer thread shares it while it runs.
class CloneJob {
 public:
  CloneJob() = default;
  // `path_file` "" keeps the last image path in the usual place (see ClonePathFile).
  explicit CloneJob(ImageSpaceQueries queries, std::u16string path_file = {})
      : queries_(std::move(queries)), path_file_(std::move(path_file)) {}
  CloneJob(const CloneJob&) = delete;
  CloneJob& operator=(const CloneJob&) = delete;

  const ImageSpaceQueries& SpaceQueries() const { return queries_; }
  // Where this job keeps the last image path: "" for the usual place.
  const std::u16string& PathFileOverride() const { return path_file_; }

  // The image path chosen for this job; "" before one was chosen.
  std::u16string ImagePath() const;
  void SetImagePath(std::u16string path);
  // What the clone did (after its session's Join); empty before it ended.
  CloneOutcome Outcome() const;
  void SetOutcome(CloneOutcome outcome);

 private:
  ImageSpaceQueries queries_;
  std::u16string path_file_;
  mutable std::mutex lock_;  // the writer thread sets the outcome while the front end waits
  std::u16string image_path_;
  CloneOutcome outcome_;
};

// Steps after the host's image-path question (Host::AskImagePath): overwrite question for an
// existing file ("CloneOverwrite"), creation ("CloneCreateFailed"), free space ("ClonePathInvalid",
// "CloneNoSpace"). On success the path becomes the job's image path and is kept in "ClonePath.txt".
// `source` is the device to be cloned: a path naming it is refused as a creation failure.
bool AcceptImagePath(CloneJob& job, const std::u16string& path, uint64_t regionBytes,
                     std::u16string_view source = {});
// The host's image-path question, then AcceptImagePath; false when it was not answered.
bool ChooseImagePath(CloneJob& job, uint64_t regionBytes, std::u16string_view source = {});

// "ClonePath.txt": beside the program when its folder is writable, else in the user's
// state folder, unless the job names another file. UTF-16LE, no terminator.
std::u16string ClonePathFile(const CloneJob& job);
// The last image path: the file must hold 3 to 518 bytes and the path must be absolute
// (starting with "/", or a drive letter and ":" as older files kept it).
std::optional<std::u16string> LastImagePath(const CloneJob& job);
std::optional<std::u16string> ParseClonePath(const std::vector<uint8_t>& bytes);
bool SaveLastImagePath(const CloneJob& job, const std::u16string& path);

// The image as a device entry. False with `error` set to the text to show:
// "OpenFileFailed" or "ImgTooSmall".
bool OpenImageAsDevice(const std::u16string& path, PartInfo& record, std::u16string& error);

// The writer thread body: takes chunks from the ring and writes them at their offsets
// into `imagePath`, never beyond the device's end. Posts kind-14 progress records.
void CloneWriter(ScanSession& session, const std::u16string& imagePath, CloneOutcome& outcome);
// The final message: done or stopped, the statistics line, the load hint with ProName,
// and the image path.
std::u16string CloneReport(const CloneOutcome& outcome, const std::u16string& imagePath);
// The statistics line alone. The success rate counts the chunks handled; a stopped run
// counts every chunk it was to copy, so that it never reads as complete.
std::u16string CloneStatsLine(const CloneProgressRecord& stats, bool stopped = false);
// The job's image path, writer and report; shows the report when done and leaves the
// outcome in the job.
void DiskCloneHandThread(std::shared_ptr<ScanSession> session, std::shared_ptr<CloneJob> job);

// Starts a clone of `record` (a disk, partition or image entry) into the job's image path
// on the scan pipeline and answers its session. Null when a scan thread still runs or no
// path was chosen.
std::shared_ptr<ScanSession> StartClone(const PartInfo& record, std::shared_ptr<CloneJob> job);
// The clone edition's start: "CloneNeedSpace" with the region's size, ChooseImagePath, then
// StartClone. Null when the user cancelled or a check refused the path.
std::shared_ptr<ScanSession> StartCloneEdition(const PartInfo& record,
                                               std::shared_ptr<CloneJob> job);
// Lends a scan StartCloneEdition with `job`, which the clone edition starts instead of
// scanning.
void AddCloneEdition(ScanServices& services, std::shared_ptr<CloneJob> job);

// A GNU ddrescue map file of the outcome: read chunks "+", failed and unread ones "-",
// outside the region "?" (not tried), sizes clipped to the device.
std::string DdrescueMap(const CloneOutcome& outcome);
// Writes the map whole under a temporary name and renames it, so `path` never holds half
// a map; refused when `path` is anything but an ordinary file.
bool WriteDdrescueMap(const std::u16string& path, const CloneOutcome& outcome);

// Whether the map path names the source, the image (`image` as an absolute path, made or
// not), or something other than an ordinary file: writing it there would destroy data.
bool MapPathClashes(const std::u16string& map, const std::u16string& image,
                    std::u16string_view source);
// The checks of the map path before a clone, as the image path gets them: a clash is
// refused with "CloneMapClash"; an existing file needs the answer Yes to "CloneOverwrite".
bool AcceptMapPath(const std::u16string& map, const std::u16string& image,
                   std::u16string_view source);

// An image file whose length is not a multiple of 512 ends in a partial sector that the
// sector copy leaves out. Copies those bytes to the same offset of the image and counts
// them into the outcome's map; answers the bytes (0 when the source ends on a sector) and
// sets `error` (an errno) when they could not be copied.
uint64_t CopyPartialTail(const PartInfo& source, const std::u16string& imagePath,
                         CloneOutcome& outcome, int& error);

}  // namespace salvor

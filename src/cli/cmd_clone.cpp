// `salvor clone`: copies a disk, partition or image sector by sector into an image file,
// with live progress on a terminal, and optionally a GNU ddrescue map of what could not
// be read.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/texts.h"
#include "base/units.h"
#include "cli/commands.h"
#include "cli/target_disk.h"
#include "cli/worker_wait.h"
#include "device/enumeration.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "device/status_mailbox.h"
#include "persist/clone.h"
#include "platform/platform.h"
#include "scan/pipeline.h"
#include "scan/progress.h"

namespace salvor::cli {

namespace {

// An empty map means no ddrescue map is written.
struct CloneOptions {
  std::string source;
  std::string image;
  std::string map;
};

// The source read whole, from its first sector to its last.
std::optional<PartInfo> SourceRecord(const std::u16string& path, bool regular_file) {
  // The device is opened only to learn its length and closed before returning; a trailing partial
  // sector is dropped by the division, so 1000 bytes with 512-byte sectors gives 1 sector.
  DiskHandle handle;
  if (!OpenDevice(handle, path)) return std::nullopt;
  PartInfo record;
  record.device_path = record.target_path = path;
  record.description = record.disk_description = path;
  record.sector_count = record.device_sectors = handle.byte_length / kSectorSize;
  record.kind = regular_file ? PartKind::Image : PartKind::Disk;
  record.disk_number = regular_file ? kImageDiskNumber : kNoDisk;
  Close(handle);
  // A USB device is read in small chunks, so that one bad spot costs less of its chunk.
  if (!regular_file) {
    // Only an exact path match in the full device list (view 0) marks the source as USB; images
    // are never looked up.
    for (const auto& entry : EnumeratedDevices()->DeviceList(0))
      if (entry.device_path == path && entry.is_usb) record.is_usb = 1;
  }
  return record;
}

// Drains the session's status mailbox on each poll and redraws one progress line on stderr from
// the newest clone record; the mailbox is drained even when drawing is off.
class CloneDisplay {
 public:
  explicit CloneDisplay(bool enabled) : enabled_(enabled) {}
  void Poll(StatusMailbox& status) {
    StatusRecord record;
    CloneProgressRecord r;
    // Every pending record is taken on each poll, so only the latest clone progress is kept;
    // records of other kinds are dropped.
    while (status.Take(record))
      if (record.As(r)) last_ = r;
    // expected stays 0 until the first clone record arrives, so nothing is drawn before there is a
    // total to measure against.
    if (!enabled_ || last_.expected == 0) return;
    TimeLineInput timing;
    const StatusView view = DescribeStatus(StatusRecordOf(last_), timing, remaining_);
    // Failed units count as done, so 300 read and 100 failed out of 800 show the same percentage
    // as 400 read.
    const uint32_t percent =
        ProgressPercent(uint64_t{last_.read} + last_.failed, uint64_t{last_.expected});
    std::string line = view.lines.empty() ? std::string() : Utf16ToUtf8(view.lines.front());
    // The carriage return and ESC[2K erase the whole line, so each poll overwrites the previous
    // one in place.
    std::fprintf(stderr, "\r\x1b[2K%s  %u%%", line.c_str(), percent);
    std::fflush(stderr);
    drawn_ = true;
  }
  void Finish() {
    // The newline is written only after a line was drawn, so later output starts on a fresh line
    // and nothing is added when stderr is not a terminal.
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  static StatusRecord StatusRecordOf(const CloneProgressRecord& r) {
    StatusRecord record;
    // The clone record's bytes are copied as they are into a generic status record, so
    // DescribeStatus can read it like any mailbox record.
    std::memcpy(record.bytes.data(), &r, sizeof r);
    return record;
  }
  bool enabled_;
  CloneProgressRecord last_;
  // Kept across polls so the remaining-time estimate can build on earlier progress.
  RemainingTime remaining_;
  bool drawn_ = false;
};

int RunClone(const CloneOptions& options, Context& context) {
  const std::u16string source = platform::FromNativePath(options.source);
  // The image path is kept as the last one chosen, which must be absolute.
  std::error_code absolute_error;
  // The image path is made absolute and normalised so the later clash checks compare like with
  // like; if that fails, the path as typed is used.
  const auto absolute = std::filesystem::absolute(options.image, absolute_error).lexically_normal();
  const std::u16string image =
      platform::FromNativePath(absolute_error ? options.image : absolute.string());
  std::error_code ec;
  // The error_code overload does not throw; a missing path, a directory or a failed query all give
  // the same message.
  const auto status = std::filesystem::status(options.source, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    PrintError(options.source + ": no such disk, partition or image");
    return kExitFailed;
  }
  auto record = SourceRecord(source, std::filesystem::is_regular_file(status));
  if (!record) {
    PrintError(options.source + ": cannot open for reading");
    return kExitFailed;
  }
  // A zero-sector source is refused before any image or map file is created.
  if (record->sector_count == 0) {
    PrintError(GetText(u"DevSizeZero"));
    return kExitFailed;
  }
  // The map is checked like the image, before anything is written.
  std::u16string map;
  // The map path is normalised the same way as the image path, and AcceptMapPath runs before
  // AcceptImagePath, so a refused map stops the command before the image is touched.
  if (!options.map.empty()) {
    std::error_code map_error;
    const auto map_absolute = std::filesystem::absolute(options.map, map_error).lexically_normal();
    map = platform::FromNativePath(map_error ? options.map : map_absolute.string());
    if (!AcceptMapPath(map, image, source)) return kExitFailed;
  }
  const auto job = std::make_shared<CloneJob>();
  if (!AcceptImagePath(*job, image, record->sector_count * kSectorSize, source)) return kExitFailed;

  // Interrupt watching starts before the clone and is undone on both the failed-start path and the
  // normal path.
  WatchInterrupts();
  const std::shared_ptr<ScanSession> session = StartClone(*record, job);
  if (!session) {
    UnwatchInterrupts();
    PrintError("another scan or clone is still running");
    return kExitFailed;
  }
  CloneDisplay display(context.stderr_is_terminal);
  WaitForScanWorkers(context, *session, [&display, &session] { display.Poll(*session->status); });
  display.Finish();
  UnwatchInterrupts();

  // The outcome is read only after the workers have finished.
  const CloneOutcome outcome = job->Outcome();
  // The map is written even when the clone was stopped or a write failed, so it records the
  // sectors that were reached; the exit status is decided only afterwards.
  if (!map.empty()) {
    // Looked at again: the image exists now, and the path may have changed meanwhile.
    if (MapPathClashes(map, image, source)) {
      PrintError(GetText(u"CloneMapClash"));
      return kExitFailed;
    }
    if (!WriteDdrescueMap(map, outcome)) {
      PrintError(options.map + ": cannot write the map file");
      return kExitFailed;
    }
  }
  // Read failures alone still give kExitDone; only a failed write or a stop makes the command
  // fail.
  if (outcome.write_failed || outcome.stopped) return kExitFailed;
  return kExitDone;
}

}  // namespace

Command AddCloneCommand(CLI::App& cli) {
  auto options = std::make_shared<CloneOptions>();
  CLI::App* sub = cli.add_subcommand(
      "clone", "Copy a disk, partition or image sector by sector into an image file");
  sub->add_option("SOURCE", options->source, "Block device, partition or image file to read")
      ->required();
  sub->add_option("IMAGE", options->image, "Image file to write (a plain sector image)")
      ->required();
  sub->add_option("--map", options->map,
                  "Also write a GNU ddrescue map file: unreadable 8 MiB chunks \"-\", the "
                  "rest \"+\"");
  Command command;
  command.subcommand = sub;
  command.run = [options](Context& context) { return RunClone(*options, context); };
  return command;
}

}  // namespace salvor::cli

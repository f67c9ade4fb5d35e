// Cloning rides on the scan pipeline: the reading thread reads the region in 8 MiB chunks
// by its schedule, and instead of the handling thread an image writer takes each chunk
// from the ring and writes it at the chunk's own offset, so chunks may come in any order.
// The source is only ever opened through the sector reader; the one file written is the
// image the user chose.
#include "persist/clone.h"

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/units.h"
#include "device/sector_reader.h"
#include "device/status_mailbox.h"
#include "platform/platform.h"

namespace salvor {

namespace {

// The wait in milliseconds for a ring block to arrive, also used as the pause between wake-ups
// while waiting for the reader to finish.
constexpr uint32_t kWaitMs = 100;

// Fills %s and %u in order from `args`; %% is a percent sign. Texts from the table are
// never handed to printf.
std::u16string Fill(std::u16string_view format, std::initializer_list<std::u16string> args) {
  // Arguments are used left to right, one for each %s or %u. Extra placeholders become empty and
  // extra arguments are ignored. A lone % at the end, or any other %x pair, is copied unchanged.
  // For example, "%u of %s" with {"3", "7 GiB"} gives "3 of 7 GiB".
  std::u16string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size()) {
      const char16_t c = format[i + 1];
      if (c == u'%') {
        out += u'%';
        ++i;
        continue;
      }
      if (c == u's' || c == u'u') {
        if (next != args.end()) out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::u16string Number(uint64_t value) {
  return Utf8ToUtf16(std::to_string(value));
}

// An injected query in ImageSpaceQueries takes precedence over the platform call; the same holds
// for OnProgramFs below.
std::optional<uint64_t> FreeBytes(const ImageSpaceQueries& queries, std::u16string_view path) {
  if (queries.free_bytes) return queries.free_bytes(path);
  return platform::FreeBytesAt(path);
}
std::optional<bool> OnProgramFs(const ImageSpaceQueries& queries, std::u16string_view path) {
  if (queries.on_program_file_system) return queries.on_program_file_system(path);
  return platform::OnProgramFileSystem(path);
}

// Calls CreateEmptyImageFile first and then writes the bytes at offset zero, skipping the write
// for zero bytes. The file is closed even after a failed write, and success needs both the write
// and the close.
bool WriteWhole(const std::u16string& path, const void* data, size_t bytes) {
  int error = 0;
  if (!platform::CreateEmptyImageFile(path, error)) return false;
  auto file = platform::OpenImageFile(path, error);
  if (!file) return false;
  const bool written = bytes == 0 || file->WriteAt(0, data, bytes);
  return file->Close() && written;
}

}  // namespace

// The division rounds down and the +1 covers a partial last chunk; a region of exact whole chunks
// still adds one.
uint32_t CloneExpectedChunks(uint64_t regionSectors) {
  return static_cast<uint32_t>(regionSectors * kSectorSize / kCloneChunkBytes + 1);
}

// The margin is kProgramVolumeMargin when the image sits on the program's file system, and
// kImageMargin otherwise.
uint64_t RequiredImageSpace(uint64_t regionBytes, bool onProgramFileSystem) {
  return regionBytes + (onProgramFileSystem ? kProgramVolumeMargin : kImageMargin);
}

// Each getter and setter copies under lock_, so the path and outcome can be read on one thread
// while another thread sets them.
std::u16string CloneJob::ImagePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return image_path_;
}

void CloneJob::SetImagePath(std::u16string path) {
  std::lock_guard<std::mutex> guard(lock_);
  image_path_ = std::move(path);
}

CloneOutcome CloneJob::Outcome() const {
  std::lock_guard<std::mutex> guard(lock_);
  return outcome_;
}

void CloneJob::SetOutcome(CloneOutcome outcome) {
  std::lock_guard<std::mutex> guard(lock_);
  outcome_ = std::move(outcome);
}

// The checks run in order: empty path, overwrite confirmation, same-device test, file creation,
// then free space. Only after all pass is the path stored in the job and remembered. Each refusal
// after the file was created removes the file again.
bool AcceptImagePath(CloneJob& job, const std::u16string& path, uint64_t regionBytes,
                     std::u16string_view source) {
  Host& host = CurrentHost();
  if (path.empty()) return false;
  if (platform::PathExists(path) &&
      !host.MessageDialog(GetText(u"CloneOverwrite"), GetText(u"No"), GetText(u"Yes")))
    return false;
  // The image must never be the device it copies.
  int error = 0;
  // A same-device match and a creation failure both show CloneCreateFailed; the same-device test
  // is skipped when no source path is given.
  if ((!source.empty() && platform::SameFileOrDevice(path, source)) ||
      !platform::CreateEmptyImageFile(path, error)) {
    host.ShowMessage(GetText(u"CloneCreateFailed"));
    return false;
  }
  const std::optional<uint64_t> free = FreeBytes(job.SpaceQueries(), path);
  if (!free) {
    platform::RemoveFile(path);
    host.ShowMessage(GetText(u"ClonePathInvalid"));
    return false;
  }
  // An unknown answer about the program's file system counts as false, so kImageMargin is added.
  if (*free <
      RequiredImageSpace(regionBytes, OnProgramFs(job.SpaceQueries(), path).value_or(false))) {
    // A refused path leaves no empty file behind.
    platform::RemoveFile(path);
    host.ShowMessage(GetText(u"CloneNoSpace"));
    return false;
  }
  job.SetImagePath(path);
  // The result of saving is not checked, so a path that cannot be remembered is still accepted.
  SaveLastImagePath(job, path);
  return true;
}

bool ChooseImagePath(CloneJob& job, uint64_t regionBytes, std::u16string_view source) {
  const std::optional<std::u16string> chosen = CurrentHost().AskImagePath();
  if (!chosen) return false;
  return AcceptImagePath(job, *chosen, regionBytes, source);
}

// The override wins. Otherwise the file goes in the program folder when that folder is writable,
// and in the user state folder if not.
std::u16string ClonePathFile(const CloneJob& job) {
  if (!job.PathFileOverride().empty()) return job.PathFileOverride();
  std::u16string folder = platform::ProgramFolder();
  if (folder.empty() || !platform::FolderIsWritable(folder)) folder = platform::UserStateFolder();
  return folder + u"/ClonePath.txt";
}

// The file holds the path as UTF-16 little-endian with no terminator. Files of 3 to 518 bytes are
// accepted, and an odd trailing byte is dropped. For example, bytes 2F 00 74 00 give "/t". The
// result must start with / or have a colon as its second character, as in C:.
std::optional<std::u16string> ParseClonePath(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 3 || bytes.size() > 518) return std::nullopt;
  std::u16string path;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    path += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  const bool linux_absolute = !path.empty() && path[0] == u'/';
  const bool drive_letter = path.size() >= 2 && path[1] == u':';
  if (!linux_absolute && !drive_letter) return std::nullopt;
  return path;
}

std::optional<std::u16string> LastImagePath(const CloneJob& job) {
  const auto bytes = platform::ReadWholeFile(ClonePathFile(job));
  if (!bytes) return std::nullopt;
  return ParseClonePath(*bytes);
}

bool SaveLastImagePath(const CloneJob& job, const std::u16string& path) {
  std::vector<uint8_t> bytes;
  // Each UTF-16 unit is written low byte first, the layout that ParseClonePath reads back.
  for (char16_t c : path) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return WriteWhole(ClonePathFile(job), bytes.data(), bytes.size());
}

// Opens the path only to learn its length, then closes it. The record describes the whole file as
// an image disk named after the last path component.
bool OpenImageAsDevice(const std::u16string& path, PartInfo& record, std::u16string& error) {
  DiskHandle handle;
  if (!OpenDevice(handle, path)) {
    error = GetText(u"OpenFileFailed");
    return false;
  }
  const uint64_t length = handle.byte_length;
  Close(handle);
  if (length < kMinImageBytes) {
    error = GetText(u"ImgTooSmall");
    return false;
  }
  record = PartInfo{};
  record.kind = PartKind::Image;
  record.disk_number = kImageDiskNumber;
  const size_t slash = path.find_last_of(u'/');
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  record.description = record.disk_description = name;
  record.device_path = record.target_path = path;
  record.sector_count = record.device_sectors = length / kSectorSize;
  record.is_usb = length < kSmallChunkImageBytes ? 1 : 0;
  error.clear();
  return true;
}

// ---- The writer ------------------------------------------------------------------------

void CloneWriter(ScanSession& session, const std::u16string& imagePath, CloneOutcome& out) {
  // Writes each ring block into the image until the reader has finished and the ring is empty, or
  // until a stop is requested. chunk_state has one entry per kBlockDataBytes of the whole device:
  // 0 means not seen, 1 means read in full and 2 means read with failures. DdrescueMap later turns
  // these entries into the map.
  const PartInfo& d = session.device;
  out = CloneOutcome{};
  out.stats.expected = CloneExpectedChunks(d.sector_count);
  out.device_bytes = d.device_sectors * kSectorSize;
  // first_byte and end_byte bound the region in device bytes and are clipped to the device size,
  // so a record reaching past the end never moves a write beyond it.
  out.first_byte = std::min(d.start_lba * kSectorSize, out.device_bytes);
  out.end_byte = std::min((d.start_lba + d.sector_count) * kSectorSize, out.device_bytes);
  out.chunk_state.assign((out.device_bytes + kBlockDataBytes - 1) / kBlockDataBytes, 0);

  int error = 0;
  std::unique_ptr<platform::ImageFile> file = platform::OpenImageFile(imagePath, error);
  // When the image cannot be opened, the session is stopped and the loop below never runs, so only
  // the failure flag and the initial stats reach the caller.
  if (!file) {
    out.write_failed = true;
    session.Stop();
  }
  session.status->Post(out.stats);

  while (!session.StopRequested()) {
    // reading_finished is read before the ring is tried, so an empty ring seen afterwards means
    // every block was taken; reading the flag afterwards could miss a block put in between.
    const bool reading_done = session.reading_finished.load();
    const uint8_t* block = session.ring.AcquireRead();
    if (!block) {
      if (reading_done) break;
      session.ring.WaitForBlock(kWaitMs);
      continue;
    }
    const uint64_t lba = BlockLba(block);
    // A chunk with any sector that could not be read counts as failed and is marked bad in
    // the map, so a later pass retries it, although its good sectors are in the image.
    const bool ok = BlockReadOk(block) && BlockFailedSectors(block) == 0;
    ok ? ++out.stats.read : ++out.stats.failed;
    // Chunks are counted in kBlockSectors units from sector 0 of the device, so the index matches
    // both chunk_state and the block map.
    const uint64_t chunk = lba / kBlockSectors;
    if (chunk < out.chunk_state.size()) out.chunk_state[chunk] = ok ? 1 : 2;
    // Only the region is written: what lies before it stays zeros, and nothing is written
    // past its end.
    const uint64_t begin = std::max(lba * kSectorSize, out.first_byte);
    const uint64_t end = std::min(lba * kSectorSize + kBlockDataBytes, out.end_byte);
    bool written = true;
    if (begin < end)
      written = file->WriteAt(begin, block + (begin - lba * kSectorSize), end - begin);
    // The block is marked examined and released even after a failed write, so the ring keeps
    // moving until the stop takes effect.
    session.map.Set(chunk, BlockMap::kExamined);
    session.ring.ReleaseRead();
    session.status->Post(out.stats);
    if (!written) {
      out.write_failed = true;
      ReportEvent(24,
                  FormatA("Clone write failed at %llu", static_cast<unsigned long long>(begin)));
      session.Stop();
    }
  }
  // stopped is also true after a write failure, since that path calls Stop.
  out.stopped = session.StopRequested();
  // A failed close also counts as a write failure.
  if (file && !file->Close()) out.write_failed = true;
}

std::u16string CloneStatsLine(const CloneProgressRecord& stats, bool stopped) {
  // When stopped, unprocessed chunks count as handled, so the rate covers the whole expected size.
  // For example, 30 read and 10 failed of 100 expected gives 30% when stopped and 75% when not.
  // With nothing handled the rate is 100.
  uint64_t handled = uint64_t{stats.read} + stats.failed;
  if (stopped) handled = std::max<uint64_t>(handled, stats.expected);
  const uint64_t rate = handled == 0 ? 100 : uint64_t{stats.read} * 100 / handled;
  return Fill(
      GetText(u"CloneStatsLine"),
      {FormatBytes(stats.expected * kCloneChunkBytes), FormatBytes(stats.read * kCloneChunkBytes),
       FormatBytes(stats.failed * kCloneChunkBytes), Number(rate)});
}

std::u16string CloneReport(const CloneOutcome& outcome, const std::u16string& imagePath) {
  // The report has four lines: stopped or done, the statistics, the load hint with the program
  // name, and the image path.
  std::u16string text = GetText(outcome.stopped ? u"CloneStopped" : u"CloneDone") + u"\n";
  text += CloneStatsLine(outcome.stats, outcome.stopped) + u"\n";
  text += Fill(GetText(u"CloneLoadHint"), {SettingValue(u"ProName")}) + u"\n";
  text += GetText(u"CloneSavePath") + u" " + imagePath;
  return text;
}

void DiskCloneHandThread(std::shared_ptr<ScanSession> session, std::shared_ptr<CloneJob> job) {
  // Runs in the session's examiner slot. After the writer returns, it waits for the reader, frees
  // the block map, copies a trailing partial sector if the clone ended cleanly, stores the outcome
  // in the job and shows the report.
  ThreadScope scope("DiskCloneHandThread");
  const std::u16string path = job->ImagePath();
  CloneOutcome outcome;
  CloneWriter(*session, path, outcome);
  // The reader may still be putting its last block in; wait for it to let go.
  while (!session->reading_finished.load()) {
    // WakeAll releases a reader that may be waiting on the ring, since the writer no longer takes
    // blocks.
    session->ring.WakeAll();
    platform::SleepMs(kWaitMs);
  }
  session->map.Free();
  std::u16string tail_line;
  if (!outcome.stopped && !outcome.write_failed) {
    int error = 0;
    const uint64_t tail = CopyPartialTail(session->device, path, outcome, error);
    // A tail copied without error adds the ClonePartialTail line, and a tail with an error adds
    // ClonePartialTailLost with the error text; no tail adds nothing.
    if (tail != 0 && error == 0)
      tail_line =
          Format16(Utf16ToUtf8(GetText(u"ClonePartialTail")).c_str(), static_cast<unsigned>(tail));
    else if (tail != 0)
      tail_line = Format16(Utf16ToUtf8(GetText(u"ClonePartialTailLost")).c_str(),
                           static_cast<unsigned>(tail), platform::ErrorText(error).c_str());
  }
  job->SetOutcome(outcome);
  std::u16string report = CloneReport(outcome, path);
  // A write failure puts CloneCreateFailed ahead of the report.
  if (outcome.write_failed) report = GetText(u"CloneCreateFailed") + u"\n" + report;
  if (!tail_line.empty()) report += u"\n" + tail_line;
  CurrentHost().ShowMessage(report);
}

std::shared_ptr<ScanSession> StartClone(const PartInfo& record, std::shared_ptr<CloneJob> job) {
  // Refused when the job is missing, any thread is still live, no image path is set, the region or
  // device is empty, or the device has kCloneDeviceLimit sectors or more.
  if (!job || LiveThreads() != 0 || job->ImagePath().empty() || record.sector_count == 0 ||
      record.device_sectors == 0 || record.device_sectors >= kCloneDeviceLimit)
    return nullptr;
  auto session = std::make_shared<ScanSession>();
  session->device = WithDeviceIdentity(record);
  session->mode = 1;
  // Nothing is analysed while cloning: no live listing, no rebuilding.
  session->settings.scan_start = record.start_lba;
  session->settings.scan_size = record.sector_count;
  session->settings.show_while_scanning = 0;
  session->settings.rebuild_from_loose = 0;
  // The examiner slot runs the clone writer instead of analysis, and the lambda's copy of the job
  // keeps the job alive while the thread runs.
  session->examiner_thread = [job = std::move(job)](std::shared_ptr<ScanSession> running) {
    DiskCloneHandThread(std::move(running), job);
  };
  session->SetState(kScanRunning);
  StartScanThread(session);
  return session;
}

std::shared_ptr<ScanSession> StartCloneEdition(const PartInfo& record,
                                               std::shared_ptr<CloneJob> job) {
  if (!job) return nullptr;
  // Shows the space needed, lets the user pick an image path and checks it against the source
  // device, then starts the clone; a cancelled or refused path starts nothing.
  const uint64_t bytes = record.sector_count * kSectorSize;
  CurrentHost().ShowMessage(Fill(GetText(u"CloneNeedSpace"), {FormatBytes(bytes)}));
  if (!ChooseImagePath(*job, bytes, record.device_path)) return nullptr;
  return StartClone(record, std::move(job));
}

void AddCloneEdition(ScanServices& services, std::shared_ptr<CloneJob> job) {
  // The ResultSet argument is not used here.
  services.clone_instead = [job = std::move(job)](const PartInfo& record, ResultSet&) {
    return StartCloneEdition(record, job);
  };
}

// ---- The ddrescue map ------------------------------------------------------------------

std::string DdrescueMap(const CloneOutcome& outcome) {
  // Builds a ddrescue-style mapfile: two comment lines, one current-position line, then runs of
  // equal status covering the device from byte 0 to device_bytes, with '+' for read, '-' for
  // failed and '?' for untried.
  struct Piece {
    uint64_t pos, size;
    char status;
  };
  std::vector<Piece> pieces;
  // add joins a range to the previous piece when it has the same status and starts where that
  // piece ends, so neighbouring chunks collapse into one line; empty ranges are dropped.
  auto add = [&](uint64_t from, uint64_t to, char status) {
    if (from >= to) return;
    if (!pieces.empty() && pieces.back().status == status &&
        pieces.back().pos + pieces.back().size == from) {
      pieces.back().size += to - from;
      return;
    }
    pieces.push_back({from, to - from, status});
  };
  for (uint64_t c = 0; c < outcome.chunk_state.size(); ++c) {
    const uint64_t from = c * kBlockDataBytes;
    const uint64_t to = std::min(from + kBlockDataBytes, outcome.device_bytes);
    const char status = outcome.chunk_state[c] == 1 ? '+' : outcome.chunk_state[c] == 2 ? '-' : '?';
    // Each chunk is split into up to three pieces, so bytes before first_byte and from end_byte on
    // are '?' even inside a chunk the clone touched. For example, if first_byte falls mid-chunk 0
    // and that chunk was read, chunk 0 gives a '?' piece and then a '+' piece.
    add(from, std::min(to, outcome.first_byte), '?');
    add(std::max(from, outcome.first_byte), std::min(to, outcome.end_byte), status);
    add(std::max(from, outcome.end_byte), to, '?');
  }
  std::string text =
      "# Mapfile. Created by salvor clone\n"
      "# current_pos  current_status  current_pass\n";
  char line[96];
  // The current-position line gives first_byte, with '+' for a finished clone and '?' for a
  // stopped one, and pass 1.
  std::snprintf(line, sizeof line, "0x%08llX     %c               1\n",
                static_cast<unsigned long long>(outcome.first_byte), outcome.stopped ? '?' : '+');
  text += line;
  text += "#      pos        size  status\n";
  for (const Piece& p : pieces) {
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                  static_cast<unsigned long long>(p.pos), static_cast<unsigned long long>(p.size),
                  p.status);
    text += line;
  }
  return text;
}

bool WriteDdrescueMap(const std::u16string& path, const CloneOutcome& outcome) {
  const std::string text = DdrescueMap(outcome);
  int error = 0;
  // The error code is discarded; only success is returned.
  return platform::ReplaceFileWhole(path, text.data(), text.size(), error);
}

bool MapPathClashes(const std::u16string& map, const std::u16string& image,
                    std::u16string_view source) {
  // Exact path matches and SameFileOrDevice are both checked, so other paths to the image or
  // source also clash; an existing path that is not a regular file, such as a device, clashes too.
  if (map.empty() || map == image || map == source) return true;
  if (platform::SameFileOrDevice(map, image)) return true;
  if (!source.empty() && platform::SameFileOrDevice(map, source)) return true;
  return platform::PathExists(map) && !platform::IsRegularFile(map);
}

bool AcceptMapPath(const std::u16string& map, const std::u16string& image,
                   std::u16string_view source) {
  Host& host = CurrentHost();
  if (MapPathClashes(map, image, source)) {
    host.ShowMessage(GetText(u"CloneMapClash"));
    return false;
  }
  // A path that does not exist is accepted at once; an existing regular file needs the overwrite
  // confirmation.
  return !platform::PathExists(map) ||
         host.MessageDialog(GetText(u"CloneOverwrite"), GetText(u"No"), GetText(u"Yes"));
}

uint64_t CopyPartialTail(const PartInfo& source, const std::u16string& imagePath,
                         CloneOutcome& outcome, int& error) {
  error = 0;
  // Only a clone that reaches the source's end can miss its last partial sector.
  if (source.start_lba + source.sector_count < source.device_sectors) return 0;
  auto device = platform::OpenRawDevice(source.device_path, error);
  if (!device) return 0;
  const uint64_t length = device->Length();
  const uint64_t tail = length % kSectorSize;
  // The tail is the byte count past the last whole sector. Nothing is copied when there is no
  // tail, or when the device's whole-sector count differs from the record.
  if (tail == 0 || length / kSectorSize != source.device_sectors) return 0;
  const uint64_t offset = length - tail;
  uint8_t bytes[kSectorSize] = {};
  // The read must return exactly tail bytes, and the device is closed before the image is opened.
  bool copied = device->Read(offset, static_cast<uint32_t>(tail), bytes, 0, error) == tail;
  device.reset();
  if (copied) {
    auto file = platform::OpenImageFile(imagePath, error);
    copied = file && file->WriteAt(offset, bytes, static_cast<size_t>(tail)) && file->Close();
    // A write failure that left no error code reports EIO, so the caller's test of tail != 0 with
    // error == 0 sees the loss.
    if (!copied && error == 0) error = EIO;
  }
  // The outcome's ends move to the true length even when the copy failed, so the map also covers
  // the tail bytes.
  outcome.device_bytes = outcome.end_byte = length;
  const uint64_t chunk = offset / kBlockDataBytes;
  if (chunk >= outcome.chunk_state.size()) outcome.chunk_state.resize(chunk + 1, 0);
  // A chunk already marked failed stays failed after a good tail copy; any other chunk takes the
  // result of the copy.
  if (!copied || outcome.chunk_state[chunk] != 2) outcome.chunk_state[chunk] = copied ? 1 : 2;
  return tail;
}

}  // namespace salvor

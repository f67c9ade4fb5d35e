// The copy runs of the "Recover" and "Open" actions, and whole-file reads.
#include "recover/recovery_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/tracked_memory.h"
#include "base/units.h"
#include "device/status_mailbox.h"
#include "fs/found_file.h"
#include "fs/ntfs/node_data.h"
#include "fs/parse_fs.h"
#include "recover/output_names.h"
#include "recover/output_tree.h"
#include "recover/save_folder.h"
#include "results/node_table.h"
#include "scan/pipeline.h"
#include "scan/progress.h"

namespace salvor {

namespace {

// Sectors read per call. With 512-byte sectors the copy buffer holds 8192 × 512 = 4 MiB.
constexpr uint32_t kCopyChunkSectors = 8192;
constexpr uint64_t kCopyChunkBytes = uint64_t{kCopyChunkSectors} * 512;
constexpr uint64_t kReadFileLimit = 0x4000000;  // 64 MiB
// Compressed NTFS files are decompressed in memory: up to this size.
constexpr uint64_t kCompressedCopyLimit = 0x10000000;
// OpenItem refuses a new open copy when more than 10 earlier copies are still in use, or when they
// total more than 512 MiB.
constexpr uint32_t kTempInUseLimit = 10;
constexpr uint64_t kTempBytesLimit = 0x20000000;  // 512 MiB
constexpr uint16_t kSiteCopyBuffer = 801;

// Diagnostic event kinds of the copy runs.
constexpr uint32_t kEventCopyRun = 3;
constexpr uint32_t kEventReadErrors = 24;
constexpr uint32_t kEventQuickOpen = 28;

// Adds "/" unless the folder already ends in "/" or "\". "out" and "a.txt" give "out/a.txt"; an
// empty folder gives "/a.txt".
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  if (path.empty() || (path.back() != u'/' && path.back() != u'\\')) path += u'/';
  path += name;
  return path;
}

void SetFileName(CopyProgress& progress, std::u16string_view name) {
  // One element is held back so the name always ends in NUL. The fill first clears characters left
  // over from a longer earlier name.
  const size_t n = std::min<size_t>(name.size(), std::size(progress.file_name) - 1);
  std::fill(std::begin(progress.file_name), std::end(progress.file_name), u'\0');
  std::copy_n(name.begin(), n, progress.file_name);
}

uint32_t ToMib(uint64_t bytes) {
  // Rounds down and clamps: 1,572,864 bytes give 1 MiB.
  return static_cast<uint32_t>(std::min<uint64_t>(bytes >> 20, UINT32_MAX));
}

// Offers the run's record to both displays: the request's snapshot and its status mailbox.
void Publish(CopyRunState& run) {
  const CopyProgress& progress = run.progress;
  // The snapshot can be dropped while the window still holds the last one, but the mailbox gets
  // every record.
  run.request.OfferSnapshot(progress);
  CopyProgressRecord record;
  record.done_mib = ToMib(progress.done_bytes);
  record.total_mib = ToMib(progress.total_bytes);
  record.files_done = progress.done_files;
  record.files_total = progress.total_files;
  record.current_done_mib = ToMib(progress.file_done);
  record.current_total_mib = ToMib(progress.file_size);
  run.request.status.Post(record);
}

NodeRef ChildRef(NodeRef parent, uint32_t child) {
  // A child lives in its parent's table, so only the number changes.
  return NodeRef{parent.slot_ref, child};
}

// The run's copy of a slot's record (its table stays shared).
PartInfo* PartOf(CopyRunState& run, uint32_t slot) {
  // Each slot's record is copied into run.parts on first use; later calls return that same entry.
  auto it = run.parts.find(slot);
  if (it != run.parts.end()) return &it->second;
  auto record = run.results.Slot(slot);
  if (!record) return nullptr;
  return &run.parts.emplace(slot, *record).first->second;
}

bool Extents(const ResultSet& results, PartInfo& part, uint32_t number, RunList& runs) {
  // The result set's read lock is held while the extents are gathered.
  auto lock = results.ReadLock();
  return GetNodeRuns(part, number, runs);
}

void NoteProblem(CopyRunState& run, const std::u16string& path, bool failed) {
  // Failed and short files are counted apart, but both go on the problem list.
  if (failed)
    ++run.outcome.files_failed;
  else
    ++run.outcome.files_short;
  run.outcome.problem_files.push_back(path);
}

// A file the output folder did not take: full, read-only, out of inodes, no permission.
void NoteWriteFailure(CopyRunState& run, const std::u16string& path, int error) {
  // A refused write also counts as a failed file. write_error keeps only the latest system error.
  NoteProblem(run, path, true);
  ++run.outcome.files_unwritten;
  run.outcome.write_error = error;
}

void SetTimes(platform::OutputFile& file, const FileNode& node) {
  // Linux keeps no creation time: the modification time serves for both others.
  const PackedTime stamp = node.modified != kNoTime ? node.modified : node.created;
  // With neither time known, the file keeps the times its creation gave it.
  if (stamp == kNoTime) return;
  if (auto seconds = UnpackToUnixTime(stamp)) file.SetTimes(*seconds, *seconds);
}

// kShort means part of the data is missing or zeroed. kFailed means the data could not be read.
// kWriteFailed means the output refused it.
enum class DataResult { kComplete, kShort, kFailed, kWriteFailed };

DataResult CopyCompressed(CopyRunState& run, platform::OutputFile& file, PartInfo& part,
                          const FileNode& node) {
  // The whole file is decompressed into memory, so anything above 256 MiB is refused.
  if (node.size > kCompressedCopyLimit) return DataResult::kFailed;
  std::vector<uint8_t> data(static_cast<size_t>(node.size));
  uint64_t copied = 0;
  // Lets ReadNodeData end early when the user stops the run.
  const StopRequest stop = [&run] { return run.request.state.load() == kCopyStopRequested; };
  if (!ReadNodeData(run.handle, node, part, stop, node.size, data.data(), &copied))
    return DataResult::kFailed;
  if (!file.Write(data.data(), static_cast<size_t>(copied))) return DataResult::kWriteFailed;
  run.progress.done_bytes += copied;
  run.progress.file_done += copied;
  Publish(run);
  // A read that ends before the size leaves a short but kept file.
  return copied == node.size ? DataResult::kComplete : DataResult::kShort;
}

DataResult CopyData(CopyRunState& run, platform::OutputFile& file, PartInfo& part,
                    const FileNode& node) {
  if (part.fs_type == FsType::Ntfs && IsCompressedNode(node))
    return CopyCompressed(run, file, part, node);
  RunList runs;
  // With no extents there is nowhere to read from, so the file fails.
  if (!Extents(run.results, part, node.number, runs) || runs.empty()) return DataResult::kFailed;

  if (node.flags.Has(NodeFlag::Resident)) {
    // The value must be exactly the file's size; anything else is not this file's data.
    if (node.size > kMftRecordSize) return DataResult::kFailed;
    uint8_t value[kMftRecordSize];
    // The value is read from the location in the first run; a resident file has no separate
    // clusters.
    const uint32_t n = ReadResidentData(run.handle, runs[0].start_lba, 0,
                                        static_cast<uint32_t>(node.size), value, false);
    if (n != node.size) return DataResult::kFailed;
    if (!file.Write(value, n)) return DataResult::kWriteFailed;
    run.progress.done_bytes += n;
    run.progress.file_done += n;
    Publish(run);
    return DataResult::kComplete;
  }

  TrackedBuffer buffer(kCopyChunkBytes, kSiteCopyBuffer);
  const uint32_t policy = run.request.on_read_error;
  uint64_t remaining = node.size;
  // The first chunk starts at a sector boundary, and these leading bytes come before the file's
  // data. skip is reset to zero after the first chunk is written.
  uint64_t skip = LeadingBytes(part, node);  // left out of the first chunk read
  bool zeroed = false;
  for (const Run& extent : runs) {
    if (remaining == 0) break;
    // Sectors of this extent that the remaining bytes need. With remaining 1000 and skip 0: (1000
    // + 511) / 512 = 2.
    uint64_t sectors = std::min<uint64_t>(extent.sectors, (remaining + skip + 511) / 512);
    uint64_t lba = extent.start_lba;
    while (sectors > 0 && remaining > 0) {
      if (run.request.state.load() == kCopyStopRequested) return DataResult::kFailed;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectors, kCopyChunkSectors));
      if (IsSparseLba(lba)) {
        // A hole of a sparse file reads as zeros whatever the policy.
        std::memset(buffer.data(), 0, static_cast<size_t>(n) * 512);
      } else if (policy == kZerosOnError) {
        // With this policy a failed chunk is still written and the run goes on. The file then ends
        // as kShort.
        if (!ReadSectors(run.handle, lba, n, buffer.data())) zeroed = true;
      } else if (!ReadSectorsRetrying(run.handle, lba, n, buffer.data())) {
        // A cancelled handle means the device did not come back, so the whole run is stopped, not
        // just this file.
        if (run.handle.cancelled) {
          run.outcome.reconnect_cancelled = true;
          run.request.state.store(kCopyStopRequested);
        }
        if (policy == kEmptyFileOnError) {
          // With this policy a read failure leaves the file empty instead of partly filled.
          file.Truncate(0);
          return DataResult::kFailed;
        }
        // Keep what was read up to the first sector that failed.
        const uint64_t read = uint64_t{std::min(run.handle.first_failed_sector, n)} * 512;
        const uint64_t good = std::min<uint64_t>(read > skip ? read - skip : 0, remaining);
        // Nothing is written once the handle is cancelled.
        if (good > 0 && !run.handle.cancelled) {
          if (!file.Write(buffer.data() + skip, static_cast<size_t>(good)))
            return DataResult::kFailed;
          run.progress.done_bytes += good;
          run.progress.file_done += good;
          Publish(run);
        }
        return DataResult::kShort;
      }
      // The first chunk drops the leading bytes, and the last is cut to the size. With skip 100, n
      // = 1 and 1000 remaining, 412 bytes are written.
      const uint64_t bytes = std::min<uint64_t>(uint64_t{n} * 512 - skip, remaining);
      if (!file.Write(buffer.data() + skip, static_cast<size_t>(bytes)))
        return DataResult::kWriteFailed;
      skip = 0;
      remaining -= bytes;
      run.progress.done_bytes += bytes;
      run.progress.file_done += bytes;
      Publish(run);
      lba += n;
      sectors -= n;
    }
  }
  // Extents that end before the size leave the file short; zeroed sectors leave it
  // damaged. Both are reported.
  return remaining == 0 && !zeroed ? DataResult::kComplete : DataResult::kShort;
}

// The files below `ref` that a skipped branch leaves out.
uint32_t FilesBelow(const ResultSet& results, NodeRef ref, bool onlyChecked) {
  // Counts only checked files when the run copies only checked ones, so the failure count matches
  // what would have been copied.
  const FileCount count = onlyChecked ? results.CountChecked(ref) : results.CountFiles(ref);
  return count.files;
}

std::u16string ElapsedText(uint64_t seconds) {
  return FormatDuration(seconds);
}

// ---- Runs -------------------------------------------------------------------------------

enum class RunKind { kSelected, kItem };

// item is used only when kind is kItem; a kSelected run starts from the checked roots.
struct RunInput {
  RunKind kind = RunKind::kSelected;
  SaveChoice choice;
  NodeRef item;
};

void Worker(ResultSet& results, RecoveryRequest& request, const RunInput& input,
            CopyOutcome& outcome) {
  ThreadScope scope(input.kind == RunKind::kSelected ? "SaveAllToDirThread" : "SaveCurrFileThread");
  const int64_t started = platform::NowUtcSeconds();
  DiskHandle handle;
  // Reads are tallied on the request; RunCopy turns the tally into the outcome's read counters.
  handle.tally = &request.reads;
  CopyRunState run{results, request, handle, {}, {}, platform::InvokingUser(), {}};
  run.progress.kind = kStatusCopy;

  std::vector<uint32_t> roots;
  if (input.kind == RunKind::kSelected) {
    // Totals come from each root's checked children; unchecked children are skipped, as the copy
    // loop skips them.
    roots = results.CheckedRoots();
    for (uint32_t slot : roots) {
      const NodeRef root = NodeRef::Slot(slot, NodeTable::kRoot);
      for (uint32_t child : results.Children(root, false)) {
        auto node = results.GetNode(NodeRef::Slot(slot, child));
        if (!node || node->GetCheckState() == CheckState::Unchecked) continue;
        const FileCount count = results.CountChecked(NodeRef::Slot(slot, child));
        run.progress.total_files += count.files;
        run.progress.total_bytes += count.bytes;
      }
    }
  } else {
    const FileCount count = results.CountFiles(input.item);
    run.progress.total_files = count.files;
    run.progress.total_bytes = count.bytes;
  }
  // Publishes the totals before the device is opened, so the window shows them at once.
  Publish(run);

  outcome.started = true;
  // Returning here leaves the state at running, so RunCopy finds the run unfinished and reports it
  // as ended early.
  if (!OpenFromPartInfo(handle, results.Device())) return;
  std::u16string root_path;
  // The folder the user chose is opened, with the SaveDir setting passed as well. root_path gets
  // the folder actually opened.
  auto root = OpenOutputRoot(input.choice.folder, SettingValue(u"SaveDir"), run.owner, root_path);
  if (root) {
    run.outcome.output_folder = root_path;
    request.target_dir = root_path;
    if (input.kind == RunKind::kSelected) {
      for (uint32_t slot : roots) {
        if (request.state.load() == kCopyStopRequested) break;
        const NodeRef root_ref = NodeRef::Slot(slot, NodeTable::kRoot);
        auto root_node = results.GetNode(root_ref);
        // A slot with nothing checked below it (an empty carved-file slot) gets no folder.
        if (!root_node || results.CountChecked(root_ref).files == 0) continue;
        // Each slot gets its own folder inside the output root, named after its root node, or "_"
        // without a name.
        auto slot_folder = MakeOutputFolder(*root, root_node->name.value_or(u"_"));
        if (!slot_folder) {
          run.outcome.files_failed += FilesBelow(results, root_ref, true);
          run.outcome.problem_files.push_back(JoinPath(root_path, *root_node->name));
          continue;
        }
        for (uint32_t child : results.Children(root_ref, false)) {
          // target_dir tells the display where the current branch is being written.
          request.target_dir = slot_folder->Path();
          CopyNode(run, *slot_folder, NodeRef::Slot(slot, child), true);
        }
      }
    } else {
      CopyNode(run, *root, input.item, false);
    }
  } else {
    // Without an output folder, every file of the run counts as failed.
    run.outcome.files_failed = run.progress.total_files;
  }

  const std::u16string line = CopyProgressText(
      run.progress,
      static_cast<uint64_t>(std::max<int64_t>(0, platform::NowUtcSeconds() - started)));
  ReportEvent(kEventCopyRun, Utf16ToUtf8(line));
  Close(handle);
  const bool started_flag = outcome.started;
  // The run's outcome replaces the shared one, but the started flag set above is kept.
  outcome = std::move(run.outcome);
  outcome.started = started_flag;
  uint32_t expected = kCopyRunning;
  // The state moves from running to finished only; a stop request made meanwhile stays, and the
  // run reads as unfinished.
  request.state.compare_exchange_strong(expected, kCopyFinished);
}

void Report(const ResultSet& results, const CopyOutcome& outcome, bool finishWindow,
            const std::function<bool(const std::u16string&)>& launch) {
  Host& host = CurrentHost();
  // A run that did not reach its end gets only the termination message.
  if (!outcome.finished) {
    host.ShowMessage(GetText(u"RecoverTerminat"));
    return;
  }
  // Files the folder refused are the folder's fault, not the device's: they get their own
  // text with the system's reason, and no hint about the device.
  const uint64_t problems = uint64_t{outcome.files_failed} + outcome.files_short -
                            std::min<uint64_t>(outcome.files_unwritten, outcome.files_failed);
  if (outcome.read_failures > 0 || problems > 0) {
    const unsigned count = static_cast<unsigned>(
        std::min<uint64_t>(std::max(outcome.read_failures, problems), UINT32_MAX));
    std::u16string text = Format16(Utf16ToUtf8(GetText(u"RecoverEncountErr")).c_str(), count);
    // The contact hint is added only when device reads failed and the device is on USB.
    if (outcome.read_failures > 0 && OnUsbDevice(results.Device()))
      text += u"\n" + GetText(u"MaybeUsbPoorContact");
    host.ShowMessage(text);
    ReportEvent(kEventReadErrors,
                FormatA("Disk scan error: %u / %u", static_cast<unsigned>(outcome.read_failures),
                        static_cast<unsigned>(outcome.read_attempts)));
  }
  if (outcome.files_unwritten > 0)
    host.ShowMessage(Format16(Utf16ToUtf8(GetText(u"RecoverWriteErr")).c_str(),
                              static_cast<unsigned>(outcome.files_unwritten),
                              platform::ErrorText(outcome.write_error).c_str()));
  // Short files are on disk under their names, so they count as recovered.
  const std::u16string total =
      Format16(Utf16ToUtf8(GetText(u"RecoverTotalInfo")).c_str(),
               static_cast<unsigned>(outcome.files_written + outcome.files_short),
               Utf16ToUtf8(FormatBytes(outcome.bytes_written)).c_str());
  if (!finishWindow) {
    host.ShowMessage(total);
    return;
  }
  // When the dialog answers true and the output folder is known, the folder is opened through the
  // launcher.
  if (host.MessageDialog(GetText(u"RecoverEnd") + u"\n" + total, GetText(u"Close"),
                         GetText(u"GoRecoveryFolder")) &&
      !outcome.output_folder.empty())
    launch(outcome.output_folder);
}

std::optional<SaveChoice> AskSaveChoice(const ResultSet& results, std::u16string folder,
                                        uint64_t totalBytes, const StorageQueries& queries) {
  SaveChoice choice;
  choice.folder = std::move(folder);
  const PartInfo device = results.Device();
  // The host calls the check for each candidate; a non-empty text is the refusal to show.
  const bool chosen = CurrentHost().AskSaveChoice(choice, [&](const SaveChoice& candidate) {
    return CheckSaveFolder(candidate.folder, device, totalBytes, queries);
  });
  if (!chosen) return std::nullopt;
  return choice;
}

bool CheckChoice(const ResultSet& results, const SaveChoice& choice, uint64_t totalBytes,
                 const StorageQueries& queries) {
  const std::u16string refusal =
      CheckSaveFolder(choice.folder, results.Device(), totalBytes, queries);
  // An empty refusal text means the folder is accepted.
  if (refusal.empty()) return true;
  CurrentHost().ShowMessage(refusal);
  return false;
}

}  // namespace

// ---- Snapshot and progress text ----------------------------------------------------------

void RecoveryRequest::OfferSnapshot(const CopyProgress& progress) {
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  // One snapshot is pending at a time, and kind 0 marks the slot as empty. Newer offers are
  // dropped until the window takes the pending one.
  if (snapshot_.kind != 0) return;  // the window has not taken the last one
  snapshot_ = progress;
  // A progress record with kind 0 would look like an empty slot, so it gets the copy kind.
  if (snapshot_.kind == 0) snapshot_.kind = kStatusCopy;
}

bool RecoveryRequest::TakeSnapshot(CopyProgress& out) {
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  if (snapshot_.kind == 0) return false;
  out = snapshot_;
  // Zeroing the kind empties the slot for the next offer.
  snapshot_.kind = 0;
  return true;
}

std::u16string CopyProgressText(const CopyProgress& progress, uint64_t elapsedSeconds) {
  return Format16("%s copy data: %s / %s     ", Utf16ToUtf8(ElapsedText(elapsedSeconds)).c_str(),
                  Utf16ToUtf8(FormatBytes(progress.done_bytes)).c_str(),
                  Utf16ToUtf8(FormatBytes(progress.total_bytes)).c_str()) +
         Format16("File num: %u / %u", progress.done_files, progress.total_files);
}

// ---- The writer's settings ---------------------------------------------------------------

RecoveryWriter::RecoveryWriter() = default;

RecoveryWriter::~RecoveryWriter() {
  // The open copies no program holds any more go with the writer; one still held open
  // stays for its program.
  std::lock_guard<std::mutex> guard(temp_lock_);
  // Each listed copy that still exists and is not in use is removed; copies still open stay on
  // disk.
  for (const TempEntry& entry : temp_entries_)
    if (platform::PathExists(entry.path) && !platform::FileInUse(entry.path))
      platform::RemoveFile(entry.path);
}

std::u16string RecoveryWriter::LastFolder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return last_folder_;
}

void RecoveryWriter::SetLastFolder(std::u16string folder) {
  std::lock_guard<std::mutex> guard(lock_);
  last_folder_ = std::move(folder);
}

RecoveryTotals RecoveryWriter::Totals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return totals_;
}

void RecoveryWriter::SetTempFolderBase(std::u16string base) {
  std::lock_guard<std::mutex> guard(lock_);
  temp_base_ = std::move(base);
}

void RecoveryWriter::SetOpenLauncher(std::function<bool(const std::u16string& path)> launcher) {
  std::lock_guard<std::mutex> guard(lock_);
  launcher_ = std::move(launcher);
}

void RecoveryWriter::SetStorageQueries(StorageQueries queries) {
  std::lock_guard<std::mutex> guard(lock_);
  storage_ = std::move(queries);
}

StorageQueries RecoveryWriter::Storage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return storage_;
}

bool RecoveryWriter::Launch(const std::u16string& path) const {
  std::function<bool(const std::u16string&)> launcher;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The launcher is copied under the lock and called outside it, so a slow launcher does not
    // hold lock_.
    launcher = launcher_;
  }
  // Without a launcher set, the platform's default application opens the file.
  return launcher ? launcher(path) : platform::OpenWithDefaultApp(path);
}

// The set base wins. Otherwise the program folder is used when it is writable, and otherwise the
// user's cache folder.
std::u16string RecoveryWriter::TempBase() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!temp_base_.empty()) return temp_base_;
  }
  const std::u16string program = platform::ProgramFolder();
  if (!program.empty() && platform::FolderIsWritable(program))
    return JoinPath(program, u"DataRecoveryTemp");
  return JoinPath(platform::UserCacheFolder(), u"DataRecoveryTemp");
}

// This writer's private folder for open copies, made on first use (and again when it
// disappeared). Called with the temporary-file lock held.
platform::OutputFolder* RecoveryWriter::PrivateTempFolder() {
  // The cached folder is reused only while it still exists as a folder.
  if (temp_folder_ && platform::IsFolder(temp_folder_->Path())) return temp_folder_.get();
  temp_folder_.reset();
  const std::u16string base = TempBase();
  const size_t slash = base.rfind(u'/');
  // The base is split at its last "/" into a parent and the shared folder's name; a base without
  // "/" gives nothing.
  if (slash == std::u16string::npos) return nullptr;
  const auto owner = platform::InvokingUser();
  int error = 0;
  auto parent = platform::OpenOutputFolder(slash == 0 ? u"/" : base.substr(0, slash), owner, error);
  if (!parent) return nullptr;
  auto shared = parent->MakeFolder(base.substr(slash + 1), error);
  if (!shared) return nullptr;
  // Inside the shared folder, a private folder starting with "open-" holds this writer's copies.
  temp_folder_ = platform::MakePrivateFolder(shared->Path(), u"open-", owner, error);
  return temp_folder_.get();
}

CopyOutcome RecoveryWriter::RunCopy(ResultSet& results, bool selected, const SaveChoice& choice,
                                    NodeRef item) {
  const RunInput input{selected ? RunKind::kSelected : RunKind::kItem, choice, item};
  SetLastFolder(input.choice.folder);
  RecoveryRequest request;
  request.on_existing = input.choice.on_existing;
  // Read-error policies above kZerosOnError are treated as kZerosOnError.
  request.on_read_error = std::min<uint32_t>(input.choice.on_read_error, kZerosOnError);
  request.slot_ref = input.item.slot_ref;
  request.number = input.item.number;
  CopyOutcome outcome;
  std::atomic<bool> done{false};
  // The thread captures locals by reference; the join below keeps them alive until it ends.
  std::thread worker([&] {
    Worker(results, request, input, outcome);
    done.store(true);
  });
  // The host's progress display learns from this predicate when the worker has ended.
  CurrentHost().ShowCopyProgress(request, [&done] { return done.load(); });
  worker.join();
  const ReadCounters reads = request.reads.Values();
  outcome.read_failures = reads.other_failures;
  outcome.read_attempts = reads.other_attempts;
  // Finished only when Worker's state change from running to finished went through.
  outcome.finished = request.state.load() == kCopyFinished;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Totals add up over all runs of this writer; short files count as recovered.
    totals_.files += outcome.files_written + outcome.files_short;
    totals_.bytes += outcome.bytes_written;
  }
  Report(results, outcome, input.choice.finish_window,
         [this](const std::u16string& path) { return Launch(path); });
  return outcome;
}

// ---- The actions -------------------------------------------------------------------------

bool CopyAllowedNow(const ResultSet& results, std::u16string_view actionKey) {
  // Copying is allowed when the setting does not demand a finished scan, or when no scan is
  // running.
  if (!SoftCfgOn(u"MustScanEnd")) return true;
  if (!results.ScanBusy()) return true;
  CurrentHost().ShowMessage(Format16(Utf16ToUtf8(GetText(u"MustScanEndToHand")).c_str(),
                                     Utf16ToUtf8(GetText(actionKey)).c_str()));
  return false;
}

CopyOutcome RecoveryWriter::RecoverSelected(ResultSet& results) {
  // Each action shows its own message and returns an empty outcome when it cannot start.
  if (!CopyAllowedNow(results, u"Recover")) return {};
  if (results.CheckedRoots().empty()) {
    CurrentHost().ShowMessage(GetText(u"SelRecoverFile"));
    return {};
  }
  const uint64_t total = results.CountAllChecked().bytes;
  auto choice = AskSaveChoice(results, LastFolder(), total, Storage());
  if (!choice) return {};
  return RunCopy(results, true, *choice, {});
}

CopyOutcome RecoveryWriter::RecoverSelectedTo(ResultSet& results, const SaveChoice& choice) {
  if (!CopyAllowedNow(results, u"Recover")) return {};
  if (results.CheckedRoots().empty()) {
    CurrentHost().ShowMessage(GetText(u"SelRecoverFile"));
    return {};
  }
  // The caller's choice is checked against the total checked size, just as the dialog would check
  // it.
  if (!CheckChoice(results, choice, results.CountAllChecked().bytes, Storage())) return {};
  return RunCopy(results, true, choice, {});
}

CopyOutcome RecoveryWriter::RecoverItem(ResultSet& results, NodeRef ref) {
  if (!CopyAllowedNow(results, u"Recover")) return {};
  // A reference without a live node starts nothing.
  if (!results.GetNode(ref)) return {};
  auto choice = AskSaveChoice(results, LastFolder(), results.CountFiles(ref).bytes, Storage());
  if (!choice) return {};
  return RunCopy(results, false, *choice, ref);
}

CopyOutcome RecoveryWriter::RecoverItemTo(ResultSet& results, NodeRef ref,
                                          const SaveChoice& choice) {
  if (!CopyAllowedNow(results, u"Recover")) return {};
  if (!results.GetNode(ref)) return {};
  if (!CheckChoice(results, choice, results.CountFiles(ref).bytes, Storage())) return {};
  return RunCopy(results, false, choice, ref);
}

void CopyNode(CopyRunState& run, platform::OutputFolder& folder, NodeRef ref, bool onlyChecked) {
  // A stop request is honoured before each node, and after each child below.
  if (run.request.state.load() == kCopyStopRequested) return;
  ResultSet& results = run.results;
  auto node = results.GetNode(ref);
  // Nodes without a name are skipped and not counted.
  if (!node || !node->name) return;
  if (onlyChecked && node->GetCheckState() == CheckState::Unchecked) return;
  // The request always names the node being handled, for the progress display.
  run.request.slot_ref = ref.slot_ref;
  run.request.number = ref.number;
  if (node->IsDir()) {
    auto sub = MakeOutputFolder(folder, *node->name);
    if (!sub) {
      // The branch is skipped; its files count as failed so the report says so.
      run.outcome.files_failed += FilesBelow(results, ref, onlyChecked);
      run.outcome.problem_files.push_back(JoinPath(folder.Path(), *node->name));
      return;
    }
    for (uint32_t child : results.Children(ref, false)) {
      run.request.target_dir = sub->Path();
      CopyNode(run, *sub, ChildRef(ref, child), onlyChecked);
      if (run.request.state.load() == kCopyStopRequested) return;
    }
    return;
  }
  // Without a slot record the file cannot be read and counts as failed.
  const auto slot = SlotOfNode(results, ref, node);
  PartInfo* part = slot ? PartOf(run, *slot) : nullptr;
  run.progress.file_size = node->size;
  run.progress.file_done = 0;
  SetFileName(run.progress, *node->name);
  if (part) {
    CopyFile(run, folder, *part, *node);
  } else {
    NoteProblem(run, JoinPath(folder.Path(), *node->name), true);
  }
  // Failed files also advance the count, so the run reaches its total.
  run.progress.done_files += 1;
  Publish(run);
}

bool CopyFile(CopyRunState& run, platform::OutputFolder& folder, PartInfo& part,
              const FileNode& node) {
  const std::u16string name = node.name.value_or(u"_");
  // Written under a name of its own and named when done: a copy that is stopped or
  // killed halfway never passes for the whole file.
  std::u16string temp;
  int error = 0;
  auto file = CreatePartFile(folder, temp, error);
  if (!file) {
    NoteWriteFailure(run, JoinPath(folder.Path(), name), error);
    return false;
  }
  const uint64_t before = run.progress.file_done;
  // An empty file needs no read and is complete at once.
  DataResult result = node.size == 0 ? DataResult::kComplete : CopyData(run, *file, part, node);
  // Bytes of this file actually written, taken from the growth of file_done during CopyData.
  const uint64_t written = run.progress.file_done - before;
  SetTimes(*file, node);
  // A failed close also loses data, so it turns a result into a write failure unless the data had
  // already failed.
  if (!file->Close() && result != DataResult::kFailed) result = DataResult::kWriteFailed;
  const bool stopped = run.request.state.load() == kCopyStopRequested;
  // The temporary file is removed on a write failure, or when a stop cut the data short. Otherwise
  // it is kept and named.
  if (result == DataResult::kWriteFailed || (stopped && result != DataResult::kComplete)) {
    // The error is read before the file is removed.
    const int write_error = file->LastError();
    folder.RemoveFile(temp);
    if (result == DataResult::kWriteFailed)
      NoteWriteFailure(run, JoinPath(folder.Path(), name), write_error);
    else
      NoteProblem(run, JoinPath(folder.Path(), name), true);
    return false;
  }
  std::u16string created;
  // When no name can be given, the cause is reported as the name being taken.
  if (!CommitOutputFile(folder, temp, name, created)) {
    folder.RemoveFile(temp);
    NoteWriteFailure(run, JoinPath(folder.Path(), name), EEXIST);
    return false;
  }
  const std::u16string path = JoinPath(folder.Path(), created);
  run.outcome.last_created_file = path;
  // Short and failed files stay on disk under their names; only complete files count as written.
  switch (result) {
    case DataResult::kComplete:
      ++run.outcome.files_written;
      run.outcome.bytes_written += written;
      return true;
    case DataResult::kShort:
      run.outcome.bytes_written += written;
      NoteProblem(run, path, false);
      return false;
    case DataResult::kFailed:
    case DataResult::kWriteFailed:
      NoteProblem(run, path, true);
      return false;
  }
  return false;
}

bool RecoveryWriter::OpenItem(ResultSet& results, NodeRef ref, std::u16string* opened) {
  if (!CopyAllowedNow(results, u"Open")) return false;
  auto node = results.GetNode(ref);
  if (!node || !node->name || node->IsDir()) return false;
  const auto slot = SlotOfNode(results, ref, node);
  if (!slot) return false;

  // The lock is held through the whole copy, so two opens do not list or fill the folder at the
  // same time.
  std::unique_lock<std::mutex> temp_guard(temp_lock_);
  uint32_t in_use = 0;
  uint64_t in_use_bytes = 0;
  std::vector<TempEntry> kept;
  for (auto& entry : temp_entries_) {
    if (!platform::PathExists(entry.path)) continue;
    // An entry whose removal fails is treated as still in use and counted.
    if (!platform::FileInUse(entry.path) && platform::RemoveFile(entry.path)) continue;
    ++in_use;
    in_use_bytes += entry.size;
    kept.push_back(std::move(entry));
  }
  temp_entries_ = std::move(kept);
  if (in_use > kTempInUseLimit || in_use_bytes > kTempBytesLimit) {
    // The lock is released before the message is shown, which may wait for the user.
    temp_guard.unlock();
    CurrentHost().ShowMessage(GetText(u"CloseTempFileToOpenNew"));
    return false;
  }
  platform::OutputFolder* folder = PrivateTempFolder();
  if (!folder) return false;

  RecoveryRequest request;
  request.on_existing = 1;
  // A read error leaves the open copy empty, so the copy is not launched.
  request.on_read_error = kEmptyFileOnError;
  request.slot_ref = ref.slot_ref;
  request.number = ref.number;
  request.target_dir = folder->Path();
  CopyOutcome outcome;
  bool copied = false;
  // The copy runs on its own named thread, but the caller waits for it at the join.
  std::thread worker([&] {
    ThreadScope scope("QuickOpenFileThread");
    const int64_t started = platform::NowUtcSeconds();
    DiskHandle handle;
    CopyRunState run{results, request, handle, {}, {}, platform::InvokingUser(), {}};
    run.progress.kind = kStatusCopy;
    run.progress.total_files = 1;
    run.progress.total_bytes = node->size;
    run.progress.file_size = node->size;
    SetFileName(run.progress, *node->name);
    if (OpenFromPartInfo(handle, results.Device())) {
      PartInfo* part = PartOf(run, *slot);
      if (part) copied = CopyFile(run, *folder, *part, *node);
      run.progress.done_files = 1;
      Close(handle);
    }
    ReportEvent(kEventQuickOpen, "Quick open file");
    ReportEvent(kEventQuickOpen, Utf16ToUtf8(CopyProgressText(
                                     run.progress, static_cast<uint64_t>(std::max<int64_t>(
                                                       0, platform::NowUtcSeconds() - started)))));
    outcome = std::move(run.outcome);
    uint32_t expected = kCopyRunning;
    request.state.compare_exchange_strong(expected, kCopyFinished);
  });
  worker.join();
  // What was created is listed, whether or not the copy succeeded.
  if (!outcome.last_created_file.empty())
    temp_entries_.push_back({outcome.last_created_file, node->size});
  temp_guard.unlock();
  // CopyFile returns true only for a complete copy, so partial files are never launched.
  if (!copied) return false;
  if (opened) *opened = outcome.last_created_file;
  return Launch(outcome.last_created_file);
}

// ---- Reads into memory -------------------------------------------------------------------

uint32_t ReadFileData(ResultSet& results, NodeRef ref, uint8_t* buffer, uint64_t length) {
  // More than 64 MiB, or more than a 32-bit count can hold, or no buffer, reads nothing.
  if (length > kReadFileLimit || length > UINT32_MAX || !buffer) return 0;
  auto file = FoundFile::Open(results, ref, results.Device());
  if (!file) return 0;
  // The read starts at offset 0, so the file's first bytes land in the buffer; the count fits in
  // 32 bits after the checks above.
  return static_cast<uint32_t>(file->Read(0, buffer, length));
}

}  // namespace salvor

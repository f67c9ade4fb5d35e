// The recovery writer: copies found files out of the scanned device into a folder the
// user chose, recreating their tree; the "open" action's private copy; and whole-file
// reads into memory for preview and file checks. Reads only through the sector reader
// and never writes to the device it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/sector_reader.h"
#include "device/status_mailbox.h"
#include "fs/ntfs/ntfs_types.h"
#include "platform/platform.h"
#include "recover/save_folder.h"
#include "results/result_set.h"

namespace salvor {

enum RecoveryState : uint32_t {
  kCopyRunning = 0,
  kCopyStopRequested = 2,  // the progress window's cancel
  kCopyFinished = 3,
};

// Read-error policies (the save dialog's choice).
enum ReadErrorPolicy : uint32_t {
  kEmptyFileOnError = 0,   // the file is truncated to length 0
  kKeepCopiedOnError = 1,  // what was written stays; the next file follows
  kZerosOnError = 2,       // the whole length, unreadable sectors as zeros
};

// The progress record of a copy run.
struct CopyProgress {
  uint32_t kind = 0;  // 3 for a copy run; 0 in the snapshot once taken
  uint32_t total_files = 0;
  uint32_t done_files = 0;
  uint64_t total_bytes = 0;
  uint64_t done_bytes = 0;
  uint64_t file_size = 0;
  uint64_t file_done = 0;
  char16_t file_name[260] = {};
};

// One copy run, shared by the requesting window (state, the progress snapshot) and the
// worker.
struct RecoveryRequest {
  std::atomic<uint32_t> state{kCopyRunning};
  std::u16string target_dir;  // folder of the current item; the worker rewrites it
  uint32_t slot_ref = 0;      // the current item
  uint32_t number = 0;
  uint32_t on_existing = 1;  // 0 ask, 1 overwrite, 2 skip: clashes are always renamed
  uint32_t on_read_error = kKeepCopiedOnError;
  // What the run's reads met, and where its progress records go for the copy display.
  ReadTally reads;
  StatusMailbox status;

  // The snapshot the progress window reads: the worker offers a copy after each chunk,
  // taken only when the window has consumed the previous one.
  void OfferSnapshot(const CopyProgress& progress);
  // False when no new snapshot is waiting.
  bool TakeSnapshot(CopyProgress& out);

 private:
  std::mutex snapshot_lock_;
  CopyProgress snapshot_;
};

// "%s copy data: %s / %s     File num: %u / %u" with the elapsed time.
std::u16string CopyProgressText(const CopyProgress& progress, uint64_t elapsedSeconds);

// What one run did, for its report and for the command line.
struct CopyOutcome {
  bool started = false;   // the run got as far as its worker
  bool finished = false;  // the worker ended with state 3
  bool reconnect_cancelled = false;
  uint32_t files_written = 0;    // complete, byte for byte as the extents gave them
  uint32_t files_failed = 0;     // not created, no data, emptied or stopped
  uint32_t files_short = 0;      // shorter than their size, or with unreadable sectors zeroed
  uint32_t files_unwritten = 0;  // of the failed ones: the folder did not take them
  int write_error = 0;           // errno of the last write that failed
  uint64_t bytes_written = 0;
  uint64_t read_failures = 0;  // failed non-scan reads the reader counted during the run
  uint64_t read_attempts = 0;
  std::u16string output_folder;               // the last recovery folder
  std::vector<std::u16string> problem_files;  // paths of failed and short files
  std::u16string last_created_file;           // path of the last file actually created
};

// The save dialog's answers.
struct SaveChoice {
  std::u16string folder;
  uint32_t on_existing = 1;
  uint32_t on_read_error = kKeepCopiedOnError;
  // The finish window with its button to the folder; a terminal shows the total as a
  // message instead.
  bool finish_window = true;
};
// "" when the folder is acceptable, else the text to show (the dialog stays open).
using SaveFolderCheck = std::function<std::u16string(const SaveChoice&)>;
// The save dialog is the host's (Host::AskSaveChoice), and so is the modal copy progress
// (Host::ShowCopyProgress), whose stop sets request.state to 2.

// What the copy runs of one recovery writer wrote, files and bytes.
struct RecoveryTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// The guard before a copy: with MustScanEnd on and the scan filling `results` still
// running or stopping, shows "MustScanEndToHand" with the action's text and answers false.
bool CopyAllowedNow(const ResultSet& results, std::u16string_view actionKey);

// The first `length` bytes of a file of `results` into `buffer`; 0 when refused (above
// 64 MiB) or when nothing could be read.
uint32_t ReadFileData(ResultSet& results, NodeRef ref, uint8_t* buffer, uint64_t length);

// What a front end keeps between its copy runs: the last recovery folder (the dialog's
// default), the totals, where "open" copies go and the files it put there, and how opened
// files and folders are shown. Each front end owns one, so two never share a default
// folder or a temporary file. The open copies no program holds any more are removed when
// it goes away.
class RecoveryWriter {
 public:
  RecoveryWriter();
  ~RecoveryWriter();
  RecoveryWriter(const RecoveryWriter&) = delete;
  RecoveryWriter& operator=(const RecoveryWriter&) = delete;

  // The "Recover" action on every checked item of `results`, and on one item with
  // everything below it.
  CopyOutcome RecoverSelected(ResultSet& results);
  CopyOutcome RecoverItem(ResultSet& results, NodeRef ref);
  // The same without the dialog, with the choice already made (the command line).
  CopyOutcome RecoverSelectedTo(ResultSet& results, const SaveChoice& choice);
  CopyOutcome RecoverItemTo(ResultSet& results, NodeRef ref, const SaveChoice& choice);

  // The "Open" action: copies one file into a private temporary folder and hands the file
  // actually created to the desktop's default application. `opened` gets its path.
  bool OpenItem(ResultSet& results, NodeRef ref, std::u16string* opened = nullptr);

  std::u16string LastFolder() const;
  void SetLastFolder(std::u16string folder);
  RecoveryTotals Totals() const;
  // Where open copies go: the program folder's "DataRecoveryTemp" when writable, else the
  // same name in the user's cache folder. Replaced by tests (empty restores).
  void SetTempFolderBase(std::u16string base);
  // Replaces the launch of the default application for opened files and the finish
  // window's recovery folder (the desktop program, tests); empty restores it.
  void SetOpenLauncher(std::function<bool(const std::u16string& path)> launcher);
  // Replaces the storage and free-space queries of the target-folder check (tests);
  // empty members ask the system.
  void SetStorageQueries(StorageQueries queries);

 private:
  struct TempEntry {
    std::u16string path;
    uint64_t size = 0;
  };

  // One copy run: every checked item (`item` unused), or `item` with what is below it.
  CopyOutcome RunCopy(ResultSet& results, bool selected, const SaveChoice& choice, NodeRef item);
  // The launcher, or the desktop's default application.
  bool Launch(const std::u16string& path) const;
  StorageQueries Storage() const;
  std::u16string TempBase();
  platform::OutputFolder* PrivateTempFolder();

  mutable std::mutex lock_;  // the folder default, totals, temp base, launcher and queries
  std::u16string last_folder_;
  RecoveryTotals totals_;
  std::u16string temp_base_;
  std::function<bool(const std::u16string&)> launcher_;
  StorageQueries storage_;
  // The open copies and this writer's private folder for them, under their own lock.
  std::mutex temp_lock_;
  std::vector<TempEntry> temp_entries_;
  std::unique_ptr<platform::OutputFolder> temp_folder_;
};

// ---- The pieces of a run, for the workers and the tests --------------------------------

// The state of one run that the copy functions share.
struct CopyRunState {
  ResultSet& results;  // where the copied nodes are listed
  RecoveryRequest& request;
  DiskHandle& handle;
  CopyProgress progress;
  CopyOutcome outcome;
  std::optional<platform::FileOwner> owner;
  std::map<uint32_t, PartInfo> parts;  // the run's copies of the slots' records
};

// Copies node `ref` into `folder`: a directory with what is below it, a file with
// CopyFile. With onlyChecked, unchecked nodes are left out.
void CopyNode(CopyRunState& run, platform::OutputFolder& folder, NodeRef ref, bool onlyChecked);
// Copies one file node of `part` into `folder`; true when it was written completely.
bool CopyFile(CopyRunState& run, platform::OutputFolder& folder, PartInfo& part,
              const FileNode& node);

}  // namespace salvor

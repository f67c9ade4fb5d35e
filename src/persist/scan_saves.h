// Saving a scan so that it can be continued later, and the saves kept in a folder: one
// data file per save and the index that lists them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "persist/save_data_file.h"
#include "persist/save_index.h"

namespace salvor {

struct ScanSession;
struct ScanServices;

// A save as listed: its position in the index and its entry.
struct ListedSave {
  size_t index = 0;
  SaveIndexEntry entry;
  std::u16string data_path;  // resolved inside the folder
};

// The saves of one folder. Every operation reads the index afresh.
class ScanSaveStore {
 public:
  static constexpr const char16_t* kIndexName = u"ScanSave.idx";

  explicit ScanSaveStore(std::u16string folder);
  // The store in the user's save folder.
  static ScanSaveStore Default();

  const std::u16string& Folder() const { return folder_; }

  // Saves `session`, which must not change meanwhile (its handling thread is idle). The
  // data file is written first, then the index entry; with an empty block map only the
  // entry is written. `now` is Unix seconds. False when anything could not be written.
  bool SaveScan(const ScanSession& session, int64_t now);

  // Loads a data file into the session's block map, hit lists and index-found files.
  // False, with the reason in `error`, when the file is refused.
  bool LoadInto(ScanSession& session, const std::u16string& dataPath, std::string& error) const;

  // The entries whose data file exists, in index order.
  std::vector<ListedSave> ListSaves() const;
  // The newest save of `device` (same persistent identity and disk description).
  std::optional<ListedSave> FindSaveForDevice(const PartInfo& device) const;
  // Removes index entry `index` and its data file. The file is removed only when it is a
  // save's data file directly inside the folder (never a link or anything outside).
  bool DeleteSave(size_t index);
  // Gives save `index` to another device: a new data file with the device's description
  // and a rewritten entry.
  bool MoveSaveToDevice(size_t index, const PartInfo& device, int64_t now);

  // The index as stored; empty when it is missing or invalid.
  std::vector<SaveIndexEntry> ReadIndex() const;

 private:
  bool WriteIndex(const std::vector<SaveIndexEntry>& entries) const;
  // "Save_YYYYMMDD_HHMMSS.dat" of the local time, with a counter when taken.
  std::u16string NewDataName(int64_t now) const;

  std::u16string folder_;
};

// The persistent name under which a save records its device.
std::u16string SavedDeviceName(const PartInfo& device);
// Whether a save's data-file name is one the store writes ("Save_...dat").
bool IsSaveDataName(std::u16string_view name);

// Lends a scan the saving, loading and finding of saves.
void AddScanSaves(ScanServices& services);

}  // namespace salvor

// Turning the user's choice of mode and target into a scan: the target record, the mode
// fallbacks, the settings, and the start of the scan thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/enumeration.h"
#include "device/part_info.h"
#include "scan/pipeline.h"
#include "scan/scan_settings.h"

namespace salvor {

struct ScanTarget {
  enum class Type {
    kEntry,    // a device-window entry: disk, volume, table partition or region
    kFolder,   // a folder on a mounted volume
    kDesktop,  // the desktop folder
    kImage,    // a device image file
  };
  Type type = Type::kEntry;
  PartInfo entry;       // kEntry
  std::u16string path;  // kFolder and kImage
  // A saved scan of the target to continue, and whether the end of the scan saves it.
  std::u16string save_path;
  ScanSaveChoice save = ScanSaveChoice::kAsk;
  // The device lists the target was chosen from: a folder's volume, the volumes of a
  // disk and the program's own volume are looked up here.
  std::shared_ptr<const DeviceLists> devices = std::make_shared<const DeviceLists>();

  static ScanTarget Entry(PartInfo record) { return {Type::kEntry, std::move(record), {}, {}}; }
  static ScanTarget Folder(std::u16string folder) {
    return {Type::kFolder, {}, std::move(folder), {}};
  }
  static ScanTarget Desktop() { return {Type::kDesktop, {}, {}, {}}; }
  static ScanTarget Image(std::u16string file) { return {Type::kImage, {}, std::move(file), {}}; }
};

enum class StartScanResult {
  kStarted,
  kRefused,    // a message told the user why; nothing changed
  kCancelled,  // the settings dialog was cancelled
};

// The record that becomes the current device; nothing, with the refusal's text, when the
// target cannot be scanned.
std::optional<PartInfo> MakeTargetRecord(const ScanTarget& target, std::u16string& refusal);

// The mode a record is scanned in: modes 2 and 5 need a mounted volume (or a folder on
// one) with a usable boot sector; everything else is read whole in mode 1.
uint32_t EffectiveScanMode(uint32_t mode, const PartInfo& record);
bool UsableBootSector(const PartInfo& record);

// A volume whose first sector carries the BitLocker signature cannot be read as a file
// system.
bool IsBitLockerLocked(const PartInfo& record);

// The scan button: a scan that lists what it finds into `results`, which must outlive it.
// `session` receives the started scan (in the clone edition, the clone), which the caller
// pauses, resumes, stops and waits for. The scan starts with the front end's `next`
// settings, which keep what it starts with for the scan after it. `services` are lent to
// the scan (saves, the clone and video editions). With next.ShowBeforeScan() on, the
// host's settings dialog (Host::EditScanSettings) comes first.
StartScanResult StartScan(uint32_t mode, const ScanTarget& target, ResultSet& results,
                          NextScanSettings& next, const ScanServices& services,
                          std::shared_ptr<ScanSession>& session);

}  // namespace salvor

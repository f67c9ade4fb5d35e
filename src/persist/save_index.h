// The index of scan saves ("ScanSave.idx"): an 8-byte header "ZQIDX5\0\0" and one
// 2180-byte entry per save, with what is needed to recognise the saved device and to
// show the save in a list. Texts are UTF-16LE and NUL-terminated within their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace salvor {

inline constexpr size_t kSaveIndexHeaderBytes = 8;
inline constexpr size_t kSaveIndexEntryBytes = 2180;

struct SaveIndexEntry {
  // Field widths in UTF-16 units, the terminator included.
  static constexpr size_t kRateUnits = 10;
  static constexpr size_t kTimeUnits = 20;
  static constexpr size_t kDescriptionUnits = 128;
  static constexpr size_t kPathUnits = 260;

  uint32_t scan_mode = 0;
  uint64_t range_start = 0;
  uint64_t range_sectors = 0;
  uint64_t device_sectors = 0;
  std::u16string read_success_rate;  // "97%"
  std::u16string share_scanned;      // "40%"
  std::u16string save_time;          // "2026-12-14 02:15:58"
  std::u16string description;
  std::u16string disk_description;
  std::u16string volume_path;
  // The device's persistent identity ("by-id:usb-...", "file:/path/disk.img"): the /dev
  // name of a removable device changes from one plug to the next.
  std::u16string device_path;
  uint32_t kind = 0;
  std::u16string target_path;  // folder, desktop or image path
  // The data file's name, resolved inside the save folder (never a path).
  std::u16string data_file;

  // Whether every text fits its field with its terminator.
  bool Fits() const;
  bool operator==(const SaveIndexEntry&) const = default;
};

// The entries of an index file; nullopt when it is not one (wrong header or a length
// that is not 8 plus a multiple of 2180, or a text without its terminator).
std::optional<std::vector<SaveIndexEntry>> DecodeSaveIndex(std::span<const uint8_t> bytes);
// The whole file; texts too long for their fields are cut.
std::vector<uint8_t> EncodeSaveIndex(const std::vector<SaveIndexEntry>& entries);

}  // namespace salvor

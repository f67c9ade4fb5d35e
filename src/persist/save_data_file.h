// The data file of a scan save: the block map, the scan's position and range, every hit
// found so far with what it carries, and the files named by loose index records.
// Little-endian and packed; magic "ZQD4".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carving/hit_entry.h"
#include "platform/platform.h"
#include "results/file_node.h"

namespace salvor {

inline constexpr uint32_t kSaveMaxDescriptionBytes = 512;
inline constexpr uint32_t kSaveMaxMapBytes = 0x800000;  // 64 TiB of 8 MiB blocks
inline constexpr uint32_t kSaveMaxNodeNameBytes = 520;  // 260 UTF-16 units
// A fragment-list item of this many values or more is oversized: never written, and
// skipped when a file holds one.
inline constexpr uint32_t kSaveMaxFragmentValues = 0x100000;
inline constexpr uint32_t kSaveMaxRecordNameUnits = 255;
inline constexpr uint32_t kSaveMaxMappingBytes = 1024;

// What a save writes, borrowed from the scan (which must not change it meanwhile).
struct ScanSaveView {
  std::u16string_view disk_description;
  std::span<const uint8_t> block_map;  // "taken" bytes are written as "not read"
  uint64_t next_lba = 0;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  std::span<const HitList> hits_by_block;
  std::span<const FileNode> indx_files;
};

// Receives the encoded bytes in pieces; false stops the writing.
using SaveSink = std::function<bool(const uint8_t* data, size_t bytes)>;
bool WriteScanSaveData(const ScanSaveView& view, const SaveSink& sink);

// A save as loaded, fitted to the device it is loaded for.
struct LoadedScanSave {
  std::u16string disk_description;
  std::vector<uint8_t> block_map;  // one byte per block of the device
  uint64_t next_lba = 0;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  std::vector<HitList> hits_by_block;  // as long as block_map
  std::vector<FileNode> indx_files;
  uint64_t dropped_hits = 0;  // outside the device or in blocks not examined
};

struct LoadScanSaveResult {
  std::optional<LoadedScanSave> save;
  std::string error;  // why the file was refused, for the user
};

// Reads and checks a data file. `deviceSectors` is the length of the device the save is
// loaded for: the map is cut or extended to it and hits outside it are dropped. `stop`,
// when given, is asked now and then and ends the loading with a failure.
LoadScanSaveResult LoadScanSave(platform::InputFile& file, uint64_t deviceSectors,
                                const std::function<bool()>& stop = {});
LoadScanSaveResult LoadScanSave(std::u16string_view path, uint64_t deviceSectors,
                                const std::function<bool()>& stop = {});

// A byte buffer as an input file (tests and the fuzz target).
class MemoryInputFile final : public platform::InputFile {
 public:
  explicit MemoryInputFile(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Read(void* data, size_t bytes) override;
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Copies a data file with another device's description in place of its own: the rest of
// the bytes are taken as they are. False when the source is not a data file.
bool CopyScanSaveForDevice(platform::InputFile& from, std::u16string_view diskDescription,
                           const SaveSink& sink);

}  // namespace salvor

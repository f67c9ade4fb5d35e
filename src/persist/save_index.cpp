/*
 * Turns the list of save entries into the index file's bytes and back. Each entry is a fixed
 * 2180-byte record whose integers are little-endian and whose texts are UTF-16LE, each at a fixed
 * offset with a fixed unit count. EncodeSaveIndex zero-fills the buffer before writing, so every
 * text keeps a terminating zero unit. DecodeSaveIndex reads the same offsets and refuses the whole
 * file on any bad entry. Fits tells a caller beforehand whether encoding would cut a text.
 */
#include "persist/save_index.h"

#include <cstring>

#include "base/le_bytes.h"

namespace salvor {

namespace {

// Decoding compares only the first seven header bytes, so in a file being read the eighth may hold
// any value; encoding writes all eight.
constexpr char kHeader[kSaveIndexHeaderBytes] = {'Z', 'Q', 'I', 'D', 'X', '5', 0, 0};

// Field offsets inside an entry.
constexpr size_t kModeAt = 0;
// Bytes 4 to 7, after the 32-bit mode, are never written and stay zero.
constexpr size_t kRangeStartAt = 8;
constexpr size_t kRangeSectorsAt = 16;
constexpr size_t kDeviceSectorsAt = 24;
// Each text field takes two bytes per unit. The 10-unit rate at 32 ends at 52, where the share
// begins, and the 260-unit data-file name at 1660 ends at 2180, the entry size.
constexpr size_t kRateAt = 32;
constexpr size_t kShareAt = 52;
constexpr size_t kTimeAt = 72;
constexpr size_t kDescriptionAt = 112;
constexpr size_t kDiskDescriptionAt = 368;
constexpr size_t kVolumePathAt = 624;
constexpr size_t kDevicePathAt = 880;
constexpr size_t kKindAt = 1136;
constexpr size_t kTargetPathAt = 1140;
constexpr size_t kDataFileAt = 1660;

// Writes the low byte first: 0x1234 with width 2 becomes 0x34, 0x12.
void PutLe(uint8_t* p, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes at most units - 1 characters and no terminator; the last unit stays zero only because the
// caller's buffer was zero-filled. A 12-unit text in a 10-unit field keeps its first 9 units.
void PutText(uint8_t* p, const std::u16string& text, size_t units) {
  const size_t n = std::min(text.size(), units - 1);
  for (size_t i = 0; i < n; ++i) PutLe(p + 2 * i, text[i], 2);
}

// Stops at the first zero unit. A field whose units are all non-zero has no terminator and yields
// nullopt.
std::optional<std::u16string> GetText(std::span<const uint8_t> entry, size_t at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = Le16(entry, at + 2 * i);
    if (c == 0) return text;
    text += c;
  }
  return std::nullopt;
}

}  // namespace

// The strict comparisons leave one unit of each field for the terminator, so true means
// EncodeSaveIndex cuts nothing.
bool SaveIndexEntry::Fits() const {
  return read_success_rate.size() < kRateUnits && share_scanned.size() < kRateUnits &&
         save_time.size() < kTimeUnits && description.size() < kDescriptionUnits &&
         disk_description.size() < kDescriptionUnits && volume_path.size() < kDescriptionUnits &&
         device_path.size() < kDescriptionUnits && target_path.size() < kPathUnits &&
         data_file.size() < kPathUnits;
}

std::optional<std::vector<SaveIndexEntry>> DecodeSaveIndex(std::span<const uint8_t> bytes) {
  // A file of 8 + 2 × 2180 = 4368 bytes passes the length test and 4369 fails it. A bare 8-byte
  // header decodes to an empty list, not nullopt.
  if (bytes.size() < kSaveIndexHeaderBytes || std::memcmp(bytes.data(), kHeader, 7) != 0 ||
      (bytes.size() - kSaveIndexHeaderBytes) % kSaveIndexEntryBytes != 0)
    return std::nullopt;
  std::vector<SaveIndexEntry> entries;
  for (size_t at = kSaveIndexHeaderBytes; at < bytes.size(); at += kSaveIndexEntryBytes) {
    const auto e = bytes.subspan(at, kSaveIndexEntryBytes);
    SaveIndexEntry entry;
    entry.scan_mode = Le32(e, kModeAt);
    entry.range_start = Le64(e, kRangeStartAt);
    entry.range_sectors = Le64(e, kRangeSectorsAt);
    entry.device_sectors = Le64(e, kDeviceSectorsAt);
    entry.kind = Le32(e, kKindAt);
    const struct {
      std::u16string* field;
      size_t at;
      size_t units;
    } texts[] = {
        {&entry.read_success_rate, kRateAt, SaveIndexEntry::kRateUnits},
        {&entry.share_scanned, kShareAt, SaveIndexEntry::kRateUnits},
        {&entry.save_time, kTimeAt, SaveIndexEntry::kTimeUnits},
        {&entry.description, kDescriptionAt, SaveIndexEntry::kDescriptionUnits},
        {&entry.disk_description, kDiskDescriptionAt, SaveIndexEntry::kDescriptionUnits},
        {&entry.volume_path, kVolumePathAt, SaveIndexEntry::kDescriptionUnits},
        {&entry.device_path, kDevicePathAt, SaveIndexEntry::kDescriptionUnits},
        {&entry.target_path, kTargetPathAt, SaveIndexEntry::kPathUnits},
        {&entry.data_file, kDataFileAt, SaveIndexEntry::kPathUnits},
    };
    // One unterminated text refuses the whole file instead of dropping just that entry.
    for (const auto& t : texts) {
      auto text = GetText(e, t.at, t.units);
      if (!text) return std::nullopt;
      *t.field = std::move(*text);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<uint8_t> EncodeSaveIndex(const std::vector<SaveIndexEntry>& entries) {
  // The zero fill supplies every text's terminator and the unused bytes.
  std::vector<uint8_t> out(kSaveIndexHeaderBytes + entries.size() * kSaveIndexEntryBytes, 0);
  std::memcpy(out.data(), kHeader, kSaveIndexHeaderBytes);
  for (size_t i = 0; i < entries.size(); ++i) {
    const SaveIndexEntry& entry = entries[i];
    uint8_t* e = out.data() + kSaveIndexHeaderBytes + i * kSaveIndexEntryBytes;
    PutLe(e + kModeAt, entry.scan_mode, 4);
    PutLe(e + kRangeStartAt, entry.range_start, 8);
    PutLe(e + kRangeSectorsAt, entry.range_sectors, 8);
    PutLe(e + kDeviceSectorsAt, entry.device_sectors, 8);
    PutText(e + kRateAt, entry.read_success_rate, SaveIndexEntry::kRateUnits);
    PutText(e + kShareAt, entry.share_scanned, SaveIndexEntry::kRateUnits);
    PutText(e + kTimeAt, entry.save_time, SaveIndexEntry::kTimeUnits);
    PutText(e + kDescriptionAt, entry.description, SaveIndexEntry::kDescriptionUnits);
    PutText(e + kDiskDescriptionAt, entry.disk_description, SaveIndexEntry::kDescriptionUnits);
    PutText(e + kVolumePathAt, entry.volume_path, SaveIndexEntry::kDescriptionUnits);
    PutText(e + kDevicePathAt, entry.device_path, SaveIndexEntry::kDescriptionUnits);
    PutLe(e + kKindAt, entry.kind, 4);
    PutText(e + kTargetPathAt, entry.target_path, SaveIndexEntry::kPathUnits);
    PutText(e + kDataFileAt, entry.data_file, SaveIndexEntry::kPathUnits);
  }
  return out;
}

}  // namespace salvor

// Pieces of the resource pack reader that stand on their own: the pack's digest and a ZIP
// archive opened from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salvor {

// MD5 of `data` as 32 upper-case hexadecimal digits; nullopt when it cannot be computed.
std::optional<std::string> Md5Hex(std::span<const uint8_t> data);

// Entries larger than this are refused rather than read.
inline constexpr uint64_t kMaxZipEntrySize = 0x40000000;

// A ZIP archive held in memory. Entries are located by name ignoring ASCII case and read
// whole. Safe to share between threads: every operation takes the archive's own lock.
class MemoryZip {
 public:
  // nullptr when the bytes are not a readable ZIP archive.
  static std::unique_ptr<MemoryZip> Open(std::vector<uint8_t> bytes);
  ~MemoryZip();
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Entry names as stored in the archive, in archive order.
  std::vector<std::string> EntryNames();

  struct EntryInfo {
    std::string name;  // as stored, at most 65,535 bytes
    uint64_t packed = 0;
    uint64_t unpacked = 0;
    uint32_t dos_date_time = 0;  // date in the high half, time in the low half
    uint16_t flags = 0;          // bit 11: the name is UTF-8
  };
  // The central directory's entries in its order.
  std::vector<EntryInfo> Entries();

  // The entry's uncompressed bytes; nullopt when it is missing, encrypted, declared larger
  // than kMaxZipEntrySize, or damaged (short data, CRC mismatch).
  std::optional<std::vector<uint8_t>> ReadEntry(std::string_view name);
  std::optional<std::vector<uint8_t>> ReadEntry(std::u16string_view name);
  // At most the first `limit` bytes of the entry: whole entries are checked as above, a
  // cut one only for its inflated data so far.
  std::optional<std::vector<uint8_t>> ReadEntryStart(std::string_view name, size_t limit);

 private:
  struct Impl;
  explicit MemoryZip(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace salvor

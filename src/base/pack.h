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

  // The entry's uncompressed bytes; nullopt when it is missing, encrypted, declared larger
  // than kMaxZipEntrySize, or damaged (short data, CRC mismatch).
  std::optional<std::vector<uint8_t>> ReadEntry(std::string_view name);
  std::optional<std::vector<uint8_t>> ReadEntry(std::u16string_view name);

 private:
  struct Impl;
  explicit MemoryZip(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace salvor

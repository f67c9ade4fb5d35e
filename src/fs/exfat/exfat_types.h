// Shared exFAT definitions: the boot-sector fields the parser reads, the geometry derived
// from them, entry type codes and bounded little-endian readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/le_bytes.h"
#include "base/units.h"
#include "device/part_info.h"

namespace salvor {

// Directory entry type bytes. A type with bit 7 clear is the deleted form of the type
// with bit 7 set.
namespace exfat {

inline constexpr uint8_t kEndOfDir = 0x00;
inline constexpr uint8_t kBitmap = 0x81;
inline constexpr uint8_t kUpcase = 0x82;
inline constexpr uint8_t kLabel = 0x83;
inline constexpr uint8_t kDeletedLabel = 0x03;
inline constexpr uint8_t kFile = 0x85;
inline constexpr uint8_t kDeletedFile = 0x05;
inline constexpr uint8_t kStream = 0xC0;
inline constexpr uint8_t kDeletedStream = 0x40;
inline constexpr uint8_t kName = 0xC1;
inline constexpr uint8_t kDeletedName = 0x41;

inline constexpr size_t kEntrySize = 32;
inline constexpr size_t kEntriesPerSector = 16;
inline constexpr uint16_t kDirAttribute = 0x10;
// General secondary flags "allocation possible" + "no FAT chain": contiguous data.
inline constexpr uint8_t kContiguousFlags = 3;

// The largest directory the format allows (256 MiB); longer lengths are cut to it.
inline constexpr uint64_t kMaxDirBytes = uint64_t{256} << 20;
// The largest allocation table and bitmap that are loaded.
inline constexpr uint32_t kMaxFatSectors = 0x100000;
inline constexpr uint64_t kMaxBitmapBytes = 0x20000000;

inline bool IsFileType(uint8_t t) {
  return t == kFile || t == kDeletedFile;
}
inline bool IsStreamType(uint8_t t) {
  return t == kStream || t == kDeletedStream;
}
inline bool IsNameType(uint8_t t) {
  return t == kName || t == kDeletedName;
}
inline bool IsLabelType(uint8_t t) {
  return t == kLabel || t == kDeletedLabel;
}

// The shared bounded little-endian readers, under the names this parser has always used.
using salvor::Le16;
using salvor::Le32;
using salvor::Le64;
using salvor::LeUint;

inline uint8_t TypeAt(std::span<const uint8_t> b, size_t entry) {
  const size_t off = entry * kEntrySize;
  return off < b.size() ? b[off] : 0;
}

}  // namespace exfat

// The boot-sector fields the parser uses, with the derived cluster size.
struct ExfatGeometry {
  uint64_t volume_length = 0;
  uint32_t fat_offset = 0;
  uint32_t fat_length = 0;
  uint32_t cluster_heap_offset = 0;
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint8_t spc_shift = 0;
  uint32_t spc = 1;  // sectors per cluster

  uint64_t ClusterBytes() const { return uint64_t{spc} * 512; }
  // Cluster numbers run from 2 to cluster_count + 1.
  bool IsValidCluster(uint64_t c) const { return c >= 2 && c <= uint64_t{cluster_count} + 1; }
  // First sector of cluster c (c >= 2), relative to the volume start.
  uint64_t ClusterOffset(uint64_t c) const { return cluster_heap_offset + uint64_t{spc} * (c - 2); }
};

// The geometry of a boot sector; nullopt for a cluster shift above 16 (32 MiB clusters
// are the format's limit with 512-byte sectors).
std::optional<ExfatGeometry> ExfatGeometryOf(std::span<const uint8_t> bootSector);

// Absolute first sector of cluster c of the partition (64-bit arithmetic).
inline uint64_t ExfatClusterLba(const PartInfo& part, const ExfatGeometry& g, uint64_t c) {
  return part.start_lba + g.ClusterOffset(c);
}

}  // namespace salvor

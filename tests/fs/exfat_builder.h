// Builders of exFAT entry sets, directory data and small volumes for the exFAT tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_device.h"

namespace salvor::test {

using Entry = std::array<uint8_t, 32>;

// Keeps only the `width` low bytes of v, lowest first.
inline void PutLe(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct SetSpec {
  std::u16string name;
  bool dir = false;
  bool deleted = false;
  uint8_t flags = 3;  // 3: contiguous, 1: chained
  uint32_t cluster = 0;
  uint64_t size = 0;
  // The date packs years since 1980 into bits 9–15, the month into bits 5–8 and the day into bits
  // 0–4; the time packs the hour into bits 11–15.
  uint16_t date = (44 << 9) | (7 << 5) | 1;  // 2024-07-01
  uint16_t time = (6 << 11);                 // 06:00:00
};

// File, stream and name entries of one set.
inline std::vector<Entry> MakeSet(const SetSpec& s) {
  // Each name entry holds 15 UTF-16 units, so this rounds up: a 16-unit name needs 2 entries, and
  // an empty name needs none.
  const size_t names = (s.name.size() + 14) / 15;
  std::vector<Entry> out;
  Entry file{};
  // A deleted set clears the top bit of each type byte: 0x85→0x05, 0xC0→0x40, 0xC1→0x41.
  file[0] = s.deleted ? 0x05 : 0x85;
  // The secondary count covers the stream entry plus the name entries.
  file[1] = static_cast<uint8_t>(1 + names);
  // 0x10 is the directory attribute and 0x20 the archive attribute.
  PutLe(&file[4], s.dir ? 0x10 : 0x20, 2);
  PutLe(&file[8], s.time, 2);
  PutLe(&file[10], s.date, 2);
  PutLe(&file[12], s.time, 2);
  PutLe(&file[14], s.date, 2);
  out.push_back(file);
  Entry stream{};
  stream[0] = s.deleted ? 0x40 : 0xC0;
  stream[1] = s.flags;
  stream[3] = static_cast<uint8_t>(s.name.size());
  // The same size goes into both 8-byte length fields, at offsets 8 and 24.
  PutLe(&stream[8], s.size, 8);
  PutLe(&stream[20], s.cluster, 4);
  PutLe(&stream[24], s.size, 8);
  out.push_back(stream);
  for (size_t n = 0; n < names; ++n) {
    Entry name{};
    name[0] = s.deleted ? 0x41 : 0xC1;
    // Unused slots in the last name entry stay zero; a 16-unit name puts one unit in its second
    // entry.
    for (size_t k = 0; k < 15 && n * 15 + k < s.name.size(); ++k)
      PutLe(&name[2 + 2 * k], s.name[n * 15 + k], 2);
    out.push_back(name);
  }
  return out;
}

inline Entry LabelEntry(const std::u16string& label) {
  Entry e{};
  e[0] = 0x83;
  e[1] = static_cast<uint8_t>(label.size());
  for (size_t i = 0; i < label.size(); ++i) PutLe(&e[2 + 2 * i], label[i], 2);
  return e;
}

inline Entry BitmapEntry(uint32_t cluster, uint64_t length) {
  Entry e{};
  e[0] = 0x81;
  PutLe(&e[20], cluster, 4);
  PutLe(&e[24], length, 8);
  return e;
}

inline Entry TypeEntry(uint8_t type) {
  Entry e{};
  e[0] = type;
  return e;
}

inline void Append(std::vector<uint8_t>& data, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) data.insert(data.end(), e.begin(), e.end());
}
inline void Append(std::vector<uint8_t>& data, const Entry& e) {
  data.insert(data.end(), e.begin(), e.end());
}

// A small exFAT volume on a fault disk: FAT at sector 24, bitmap in cluster 2, up-case
// table in cluster 3, root directory from cluster 4.
class ExfatImage {
 public:
  // Example: with clusterCount 100 the table has 102 four-byte entries, so fat_length_ is (408 +
  // 511) / 512 = 1 and heap_ is 25. A diskSectors of 0 sizes the disk to end exactly at the end of
  // the volume.
  ExfatImage(uint64_t start, uint32_t spcShift, uint32_t clusterCount, uint64_t diskSectors = 0)
      : start_(start), shift_(spcShift), clusters_(clusterCount), fat_(clusterCount + 2, 0) {
    spc_ = 1u << spcShift;
    fat_length_ = static_cast<uint32_t>(((clusterCount + 2) * 4 + 511) / 512);
    heap_ = 24 + fat_length_;
    const uint64_t volume = heap_ + uint64_t{spc_} * clusterCount;
    disk_ = std::make_shared<FaultDisk>(diskSectors ? diskSectors : start + volume, "exfat");
    // Entries 0 and 1 are reserved; clusters 2 and 3, holding the bitmap and the up-case table,
    // are single-cluster chains.
    fat_[0] = 0xFFFFFFF8;
    fat_[1] = 0xFFFFFFFF;
    fat_[2] = 0xFFFFFFFF;
    fat_[3] = 0xFFFFFFFF;
    std::array<uint8_t, 512> boot{};
    boot[0] = 0xEB;
    boot[1] = 0x76;
    boot[2] = 0x90;
    std::memcpy(&boot[3], "EXFAT   ", 8);
    // These offsets count from the volume start: the FAT is at sector 24, and the root directory
    // is at cluster 4.
    PutLe(&boot[0x48], volume, 8);
    PutLe(&boot[0x50], 24, 4);
    PutLe(&boot[0x54], fat_length_, 4);
    PutLe(&boot[0x58], heap_, 4);
    PutLe(&boot[0x5C], clusterCount, 4);
    PutLe(&boot[0x60], 4, 4);
    boot[0x6C] = 9;
    boot[0x6D] = static_cast<uint8_t>(spcShift);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    boot_ = boot;
    disk_->Put(start * 512, boot.data(), 512);
    // Every bitmap bit is set, so every cluster reads as in use.
    std::vector<uint8_t> bitmap((clusterCount + 7) / 8, 0xFF);
    PutCluster(2, bitmap);
  }

  // Cluster numbering starts at 2: with start 0, heap_ 25 and spc_ 8, cluster 4 lies at 25 + 8·2 =
  // 41.
  uint64_t ClusterLba(uint32_t c) const { return start_ + heap_ + uint64_t{spc_} * (c - 2); }
  uint32_t ClusterBytes() const { return spc_ * 512; }
  const std::array<uint8_t, 512>& Boot() const { return boot_; }
  std::shared_ptr<FaultDisk> Disk() const { return disk_; }
  uint32_t& Fat(uint32_t c) { return fat_.at(c); }

  // Writes data from cluster c on (contiguously).
  void PutCluster(uint32_t c, const std::vector<uint8_t>& data) {
    disk_->Put(ClusterLba(c) * 512, data.data(), data.size());
  }
  // Writes data along a chain of clusters, linking them in the table.
  void PutChain(const std::vector<uint32_t>& chain, const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < chain.size(); ++i) {
      const size_t off = i * ClusterBytes();
      if (off < data.size())
        disk_->Put(ClusterLba(chain[i]) * 512, data.data() + off,
                   std::min<size_t>(ClusterBytes(), data.size() - off));
      // Each cluster is linked to the next, and the last gets 0xFFFFFFFF. Clusters past the end of
      // the data are still linked but are left unwritten.
      fat_.at(chain[i]) = i + 1 < chain.size() ? chain[i + 1] : 0xFFFFFFFF;
    }
  }
  // The root directory's first sector: label, bitmap and up-case entries, then `sets`.
  std::vector<uint8_t> RootStart(const std::u16string& label) const {
    std::vector<uint8_t> root;
    Append(root, LabelEntry(label));
    // The bitmap length in bytes is ceil(clusters / 8), matching the bitmap written by the
    // constructor.
    Append(root, BitmapEntry(2, (clusters_ + 7) / 8));
    // The up-case entry carries only its type byte; its cluster and length stay zero.
    Append(root, TypeEntry(0x82));
    return root;
  }
  // Writes the table; call after the chains are set.
  void Finish() {
    // Only this call copies fat_ to the disk, so any PutChain or Fat() edit made afterwards never
    // reaches it.
    std::vector<uint8_t> bytes(fat_.size() * 4);
    for (size_t i = 0; i < fat_.size(); ++i) PutLe(&bytes[i * 4], fat_[i], 4);
    disk_->Put((start_ + 24) * 512, bytes.data(), bytes.size());
  }

 private:
  uint64_t start_;
  uint32_t shift_;
  uint32_t clusters_;
  uint32_t spc_ = 1;
  uint32_t fat_length_ = 0;
  uint32_t heap_ = 0;
  std::vector<uint32_t> fat_;
  std::shared_ptr<FaultDisk> disk_;
  std::array<uint8_t, 512> boot_{};
};

}  // namespace salvor::test

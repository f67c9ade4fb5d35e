// The FAT32 table tests on any bytes: the table-sector test, the length of a found
// table, the quick-scan window test and the extents of a file over the input taken as
// a loaded table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/fat/fat_runs.h"
#include "fs/fat/fat_scan.h"
#include "fs/fat/fat_table.h"

namespace {

uint32_t Word(std::span<const uint8_t> b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t{b[off + i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  salvor::IsFat32FatSector(bytes);
  salvor::FatTableRunSize(bytes);
  for (salvor::FsType fs : {salvor::FsType::Fat16, salvor::FsType::Fat32}) {
    salvor::PartInfo part;
    part.fs_type = fs;
    part.boot_sector[0x0D] = static_cast<uint8_t>(1u << (Word(bytes, 0) % 8));
    part.boot_sector[0x0E] = 32;
    part.boot_sector[0x10] = 2;
    part.boot_sector[0x16] = fs == salvor::FsType::Fat16 ? 16 : 0;
    part.boot_sector[0x24] = 16;
    const uint32_t total = Word(bytes, 4);
    for (int i = 0; i < 4; ++i) part.boot_sector[0x20 + i] = static_cast<uint8_t>(total >> (8 * i));
    part.start_lba = Word(bytes, 8) % 4096;
    part.sector_count = total;
    part.fat_table.assign(bytes.begin(), bytes.end());
    salvor::FatWindowHasFreeCluster(part, bytes, Word(bytes, 12),
                                    Word(bytes, 12) + Word(bytes, 16) % 100000);
    salvor::FileNode node;
    node.first_cluster = Word(bytes, 20);
    node.size = Word(bytes, 24) % (1u << 24);
    node.SetKind(static_cast<salvor::NodeKind>(Word(bytes, 28) % 4));
    salvor::RunList runs;
    salvor::GetFatNodeRuns(part, node, runs);
  }
  return 0;
}

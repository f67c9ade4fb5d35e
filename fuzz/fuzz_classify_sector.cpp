// Sector classification on any bytes: the structure code of a sector at the addresses
// where the rules differ, the summaries kept for each code over 512, 1024 and 4096 bytes,
// and the structure handlers over the input placed at the start and at the very end of a
// block (where records run past the block and no device is there to read them from).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fs/fat/fat_scan.h"
#include "fs/fat/fat_table.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/loose_record.h"
#include "scan/progress.h"
#include "scan/sector_classifier.h"

namespace {

constexpr size_t kMaxInput = salvor::kIndxRecordSize;

std::vector<uint8_t>& Block() {
  static std::vector<uint8_t> block(salvor::kBlockSectors * 512, 0);
  return block;
}

// Offers the sectors at `first` that hold input to both handlers.
void RunHandlers(const uint8_t* data, size_t size, uint64_t first) {
  static const auto fat = salvor::MakeFatTableHandler();
  static const auto structures = salvor::MakeStructureHandler();
  std::vector<uint8_t>& block = Block();
  const size_t at = first * 512;
  const size_t n = std::min(size, block.size() - at);
  std::memcpy(block.data() + at, data, n);
  salvor::HitList hits;
  salvor::ScanProgressRecord counters;
  // Each run gets a parse context of its own, as each scan does.
  auto parse = std::make_shared<salvor::FsParseContext>();
  salvor::BlockContext context{block.data(), 0, nullptr, nullptr, hits, counters, 0, parse};
  for (uint64_t s = first; s * 512 < at + n; ++s) {
    fat->Sector(block.data() + s * 512, s, context);
    structures->Sector(block.data() + s * 512, s, context);
  }
  fat->BlockDone(context);
  structures->BlockDone(context);
  for (const salvor::HitEntry& hit : hits)
    if (hit.type_code < salvor::kFirstStructureCode || hit.type_code > salvor::kLastStructureCode)
      __builtin_trap();
  std::memset(block.data() + at, 0, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size = std::min(size, kMaxInput);
  std::array<uint8_t, kMaxInput> padded{};
  std::copy_n(data, size, padded.begin());
  const std::span<const uint8_t, 512> sector(padded.data(), 512);

  for (bool fat_dirs : {false, true}) {
    for (uint64_t lba : {0, 1, 2, 63}) {
      const uint8_t code = salvor::ClassifySector(sector, lba, fat_dirs);
      if (code != salvor::kNoTypeCode &&
          (code < salvor::kFirstStructureCode || code > salvor::kLastStructureCode))
        __builtin_trap();
    }
  }

  salvor::SummarizeFileRecord(std::span<const uint8_t>(padded.data(), 1024));
  salvor::SummarizeFatDirSector(sector);
  salvor::IsFat32FatSector(sector);
  salvor::FatTableRunSize(std::span<const uint8_t>(padded.data(), padded.size()));
  std::array<uint8_t, kMaxInput> indx = padded;
  if (salvor::CheckIndxRecord(indx)) {
    salvor::IndxRecordParent(indx);
    salvor::IndxFileList files;
    salvor::ProcessIndxHit(indx, files);
  }

  RunHandlers(data, size, 0);
  RunHandlers(data, size, salvor::kBlockSectors - 1);
  RunHandlers(data, size, salvor::kBlockSectors - 3);
  return 0;
}

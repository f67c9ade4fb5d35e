// The exFAT entry-set walk, run summaries and the entry parser on any directory bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_dir_run.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_volume.h"
#include "results/node_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  const std::span<const uint8_t> bytes(data, size);
  for (ExfatWalkMode mode : {ExfatWalkMode::kDirectory, ExfatWalkMode::kRun}) {
    const size_t walked = WalkExfatEntrySets(bytes, mode, [](const ExfatEntrySet& set) {
      if (set.name.size() > 259) __builtin_trap();
      return true;
    });
    if (walked > size / 32) __builtin_trap();
  }
  const ExfatDirSummary summary = SummarizeExfatDirRun(
      bytes, 1234, [](std::u16string_view name) -> uint32_t { return name.size() % 2 ? 46 : 231; });
  if (summary.probe_count > ExfatDirSummary::kMaxProbes) __builtin_trap();
  std::array<uint8_t, ExfatDirSummary::kBytes> image{};
  EncodeExfatDirSummary(summary, image);
  if (DecodeExfatDirSummary(image) != summary) __builtin_trap();

  // A volume placed where every sector reads as zeros without a device: subdirectories
  // the entries name are looked up but hold nothing.
  PartInfo part;
  part.start_lba = salvor::kSparseLba;
  part.sector_count = 1 << 20;
  part.fs_type = FsType::Exfat;
  part.boot_sector[0x58] = 64;    // cluster heap offset
  part.boot_sector[0x5C] = 0xFF;  // cluster count
  part.boot_sector[0x6D] = 3;     // 4 KiB clusters
  DiskHandle handle;
  FsParseOptions options;
  options.show_status = false;
  for (bool link : {false, true}) {
    options.context->Clear();  // each pass reads the entries afresh
    CreateRootAndLost(part);
    ParseExfatEntries(handle, part, options, bytes, NodeTable::kRoot, link);
    LinkTree(part, true);
    FreeTable(part);
  }
  return 0;
}

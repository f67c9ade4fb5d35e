// The exFAT directory-sector tests, the run size rule and the cluster-chain walks on any
// bytes: the first 512 bytes are a sector (and a boot sector), the rest an allocation
// table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_dir_run.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  const std::span<const uint8_t> bytes(data, size);
  // The label-entry test gets at most the first 32 bytes; a shorter input is passed whole.
  IsExfatLabelEntry(bytes.first(std::min<size_t>(size, 32)));
  IsExfatRootStart(bytes);
  IsLooseExfatSet(bytes);
  // Slots 0 to 16 inclusive give 17 calls over the same bytes.
  for (size_t slot = 0; slot <= 16; ++slot) IsExfatDirEntries(slot, bytes);

  uint32_t readLength = 0;
  ExfatDirSummary summary;
  // The first lambda does the reading: it copies up to `length` bytes of input and pads with zeros
  // to `length`, so a length of 600 on 100 input bytes gives 100 input bytes then 500 zeros. Any
  // length more than 8192 past the input is refused. The second lambda gives code 46 for every
  // name.
  ExfatDirRunSize(
      7, readLength,
      [&](uint32_t length, std::vector<uint8_t>& out) {
        if (length > size + 8192) return kHitBytesInvalid;
        out.assign(bytes.begin(), bytes.begin() + std::min<size_t>(length, size));
        out.resize(length, 0);
        return kHitBytesCopied;
      },
      summary, [](std::u16string_view) -> uint32_t { return 46; });

  if (size < 512) return 0;
  PartInfo part;
  std::copy_n(data, 512, part.boot_sector.begin());
  part.fat_table.assign(data + 512, data + size);
  // The cluster bitmap is the first half of the table bytes, rounded down.
  part.cluster_bitmap.assign(part.fat_table.begin(),
                             part.fat_table.begin() + part.fat_table.size() / 2);
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return 0;
  for (bool contiguous : {false, true}) {
    // The walk must stop within cluster_count + 1 clusters and within kMaxDirBytes plus one
    // cluster, even with a limit of 1 << 40 bytes.
    const auto list = ExfatDirClusters(part, *g, g->root_cluster, uint64_t{1} << 40, contiguous);
    if (list.size() > uint64_t{g->cluster_count} + 1 ||
        list.size() * g->ClusterBytes() > exfat::kMaxDirBytes + g->ClusterBytes())
      __builtin_trap();
  }
  FileNode node;
  node.first_cluster = g->root_cluster;
  node.size = exfat::Le64(part.boot_sector, 0x48);
  for (bool chained : {false, true}) {
    // The flag is set on the second pass only, so the runs are built once without it and once with
    // it.
    if (chained) node.flags.Set(NodeFlag::ClusterChain);
    RunList runs;
    GetExfatNodeRuns(part, node, runs);
  }
  return 0;
}

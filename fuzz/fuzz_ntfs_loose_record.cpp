// The summary of a FILE record found loose by the scan, and the volume origin derived from
// a group of such summaries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/ntfs/loose_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  salvor::MftRecordGroup group;
  group.first_is_mft = true;
  group.first_lba = size >= 8 ? salvor::Le64(in, 0) : 0;
  for (size_t at = 0; at + salvor::kMftRecordSize <= size && group.records.size() < 8;
       at += salvor::kMftRecordSize / 2) {
    auto summary = salvor::SummarizeFileRecord(in.subspan(at), (at / 512) % 2 == 0);
    if (summary) group.records.push_back(*summary);
  }
  salvor::SummarizeFileRecord(in);
  if (auto origin = salvor::OriginFromMftRecords(group)) {
    if (origin->origin > group.first_lba || origin->sectors_per_cluster == 0) __builtin_trap();
  }
  return 0;
}

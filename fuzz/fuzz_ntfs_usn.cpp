// Change-journal ($UsnJrnl:$J) records: the block-bounded walk, delete records, their
// order and the directory marks, and the search for the $J stream in a FILE record, fed
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/ntfs/usn_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<salvor::UsnDeleteRecord> out;
  salvor::ParseUsnRecords(std::span<const uint8_t>(data, size), out);
  for (const auto& r : out)
    if (r.name.size() > 260) __builtin_trap();
  salvor::SortAndMarkDeletes(out);
  if (size >= salvor::kMftRecordSize) {
    salvor::PartInfo part;
    part.boot_sector[13] = 8;
    part.sector_count = 1 << 20;
    salvor::RunList runs;
    uint64_t stream = 0;
    salvor::FindUsnJournalStream(std::span<const uint8_t>(data, salvor::kMftRecordSize), part, runs,
                                 stream);
  }
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].usn <= out[i - 1].usn) __builtin_trap();
  return 0;
}

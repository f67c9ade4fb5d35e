// INDX records found by the scan: the fix-up check, the parent of the first entry and the
// listing of live and slack entries, fed arbitrary bytes padded to a whole record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ntfs/indx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> record(salvor::kIndxRecordSize, 0);
  std::copy_n(data, std::min(size, record.size()), record.begin());
  salvor::CheckIndxRecord(record);
  salvor::NtfsScanHit hit;
  salvor::IndxHitParent(record, hit);
  if (auto listing = salvor::ListIndxRecord(record)) {
    for (const auto* list : {&listing->live, &listing->slack})
      for (const salvor::FileNode& node : *list)
        if (!node.name || node.name->size() > 255 || node.parent != listing->parent)
          __builtin_trap();
  }
  salvor::IndxFileList files;
  salvor::ProcessIndxHit(record, files);
  // A short buffer is never read past its end.
  salvor::ListIndxRecord(std::span<const uint8_t>(data, size));
  return 0;
}

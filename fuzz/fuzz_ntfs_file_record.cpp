// One FILE record, as the MFT walk meets it, from any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ntfs/mft_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  salvor::PartInfo part;
  part.boot_sector[13] = data[0];
  part.start_lba = 2048;
  std::vector<uint8_t> record(data + 1, data + size);
  // Short inputs are refused as they are, then parsed padded to a whole record.
  salvor::FileNode node;
  salvor::ParseFileRecord(record, part, node, 7);
  record.resize(salvor::kMftRecordSize);
  salvor::ApplyFixups(record);
  if (salvor::ParseFileRecord(record, part, node, 7)) {
    if (!node.IsHidden() && !node.name) __builtin_trap();  // accepted means named or hidden
  }
  for (uint32_t type : {0x10u, 0x20u, 0x30u, 0x60u, 0x80u, 0xA0u}) {
    for (auto off = salvor::FindAttr(record, type); off;
         off = salvor::FindAttr(record, type, *off + salvor::Le32(record, *off + 4))) {
      salvor::ResidentValue(record, *off);
      salvor::MappingPairs(record, *off);
      if (salvor::Le32(record, *off + 4) == 0) break;
    }
  }
  return 0;
}

// The NTFS transaction log: page fix-ups, the record-page walk with records carried over
// page ends, ordering, events, cluster attribution and candidates, fed arbitrary pages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/ntfs/journal_candidates.h"
#include "fs/ntfs/journal_events.h"
#include "fs/ntfs/logfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the cluster size (512 B to 64 KiB); the rest is the log.
  const uint32_t spc = 1u << (data[0] % 8);
  std::vector<uint8_t> log(data + 1, data + size);
  salvor::ApplyLogPageFixups(log);
  std::vector<salvor::LogRecordCopy> records = salvor::CollectLogRecords(log);
  for (const auto& r : records)
    if (r.bytes.size() > 2 * salvor::kLogPageSize || r.position >= log.size() + 1) __builtin_trap();
  salvor::OrderLogRecords(records, spc * 512);
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i].lsn <= records[i - 1].lsn) __builtin_trap();
  salvor::PartInfo part;
  part.boot_sector[0x0D] = static_cast<uint8_t>(spc);
  salvor::JournalVolume volume;
  volume.spc = spc;
  volume.part = &part;
  volume.bitmap_extents.push_back({8, 64});
  std::vector<salvor::LogEvent> events = salvor::MakeLogEvents(records, volume, {});
  salvor::AttributeClusterEvents(events);
  const auto candidates = salvor::BuildLogCandidates(std::move(events));
  for (size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].record_number < candidates[i - 1].record_number) __builtin_trap();
  return 0;
}

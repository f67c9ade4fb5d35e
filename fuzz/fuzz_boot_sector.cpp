// The boot-sector and partition-table tests on any 512 bytes (or fewer).
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/boot_sector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> sector(data, size);
  const uint32_t code = salvor::BootSectorCode(sector);
  if (code != salvor::kCodeNone && size < 512) __builtin_trap();  // short buffers are nothing
  // Only volumes with 1024-byte FILE records pass the NTFS test.
  if (salvor::IsNtfsBootSector(sector) && salvor::NtfsFileRecordBytes(sector) != 1024)
    __builtin_trap();
  salvor::IsPartitionTable(sector);
  salvor::PartInfo record;
  if (size >= 512) {
    for (size_t i = 0; i < 512; ++i) record.boot_sector[i] = data[i];
  }
  for (salvor::FsType fs : {salvor::FsType::None, salvor::FsType::Exfat, salvor::FsType::Fat16,
                            salvor::FsType::Fat32, salvor::FsType::Ntfs}) {
    record.fs_type = fs;
    salvor::SetVolumeSerial(record);
  }
  return 0;
}

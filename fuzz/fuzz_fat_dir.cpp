// The FAT directory tests and the directory walk on any bytes: the sector test and
// summary on the first sector, the entry walk over the whole input, and a whole-volume
// parse of the input taken as a small FAT16 or FAT32 volume.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_scan.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "results/node_table.h"

namespace {

// The input as a volume: its first sector is the boot sector, with table sizes and
// cluster size kept small so one run stays quick.
void ParseAsVolume(const uint8_t* data, size_t size, bool fat16) {
  if (size < 1024) return;
  // One file per process, removed when the process ends; the address differs between
  // processes with address-space randomisation, which keeps parallel jobs apart.
  struct ScratchFile {
    std::string path;
    ~ScratchFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const int anchor = 0;
  static const ScratchFile scratch{
      (std::filesystem::temp_directory_path() /
       ("fuzz_fat_dir." + std::to_string(reinterpret_cast<uintptr_t>(&anchor)) + ".img"))
          .string()};
  const std::string& path = scratch.path;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes[0x0D] = static_cast<char>(1u << (static_cast<uint8_t>(bytes[0x0D]) % 4));
  bytes[0x0E] = static_cast<char>(1 + static_cast<uint8_t>(bytes[0x0E]) % 4);
  bytes[0x0F] = 0;
  bytes[0x10] = static_cast<char>(1 + static_cast<uint8_t>(bytes[0x10]) % 2);
  bytes[0x11] = static_cast<char>(static_cast<uint8_t>(bytes[0x11]) % 64);
  bytes[0x12] = 0;
  bytes[0x16] = fat16 ? static_cast<char>(1 + static_cast<uint8_t>(bytes[0x16]) % 8) : 0;
  bytes[0x17] = 0;
  for (int i = 0x24; i < 0x28; ++i) bytes[i] = 0;
  bytes[0x24] = static_cast<char>(1 + static_cast<uint8_t>(bytes[0x24]) % 8);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  salvor::DiskHandle handle;
  if (!salvor::OpenDevice(handle, salvor::Utf8ToUtf16(path))) return;
  salvor::PartInfo part;
  for (size_t i = 0; i < 512; ++i) part.boot_sector[i] = static_cast<uint8_t>(bytes[i]);
  part.fs_type = fat16 ? salvor::FsType::Fat16 : salvor::FsType::Fat32;
  part.sector_count = size / 512;
  part.device_path = salvor::Utf8ToUtf16(path);
  salvor::ParseFatVolume(handle, part, {});
  salvor::Close(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  salvor::IsFatDirSector(bytes);
  if (size >= 512) salvor::SummarizeFatDirSector(bytes.first(512));
  for (salvor::FsType fs : {salvor::FsType::Fat16, salvor::FsType::Fat32}) {
    salvor::PartInfo part;
    part.fs_type = fs;
    part.boot_sector[0x0D] = 8;
    part.boot_sector[0x0E] = 32;
    part.boot_sector[0x10] = 2;
    part.boot_sector[0x16] = fs == salvor::FsType::Fat16 ? 32 : 0;
    part.boot_sector[0x24] = 64;
    part.boot_sector[0x22] = 1;  // 65536 sectors
    part.sector_count = 65536;
    salvor::CreateRootAndLost(part);
    salvor::ParseFatDirEntries(bytes, part, salvor::NodeTable::kRoot, true);
    salvor::LinkTree(part, true);
  }
  if (size > 0) ParseAsVolume(data, size, (data[0] & 1) != 0);
  return 0;
}

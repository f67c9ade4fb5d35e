// Attribute-list resolution over a table built from up to eight fuzzed FILE records (the
// joining of spilled files reads the same records back from a scratch file), and the list
// walk itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/mft_record.h"
#include "results/node_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  salvor::ParseAttrList(in);
  salvor::PartInfo part;
  part.boot_sector[13] = 8;
  part.fs_type = salvor::FsType::Ntfs;
  for (size_t i = 0; i < 8 && i * salvor::kMftRecordSize < size; ++i) {
    std::vector<uint8_t> record(salvor::kMftRecordSize);
    const size_t n = std::min(salvor::kMftRecordSize, size - i * salvor::kMftRecordSize);
    std::copy_n(data + i * salvor::kMftRecordSize, n, record.begin());
    salvor::FileNode node;
    // Numbers in a small range so that lists and extensions can name each other.
    if (salvor::ParseFileRecord(record, part, node, static_cast<uint32_t>(30 + i)) &&
        node.number >= 6 && node.number < 64)
      salvor::AddNode(part, std::move(node), false);
  }
  // The records again as the $MFT on a disk: records 30 to 37 lie at the scratch file's
  // start behind a hole that reads as nothing.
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
       ("fuzz_ntfs_attr_list." + std::to_string(reinterpret_cast<uintptr_t>(&anchor)) + ".img"))
          .string()};
  std::vector<uint8_t> disk(8 * salvor::kMftRecordSize, 0);
  std::copy_n(data, std::min(size, disk.size()), disk.begin());
  if (FILE* f = std::fopen(scratch.path.c_str(), "wb")) {
    std::fwrite(disk.data(), 1, disk.size(), f);
    std::fclose(f);
    salvor::DiskHandle handle;
    if (salvor::OpenDevice(handle, salvor::Utf8ToUtf16(scratch.path))) {
      salvor::RunList mft(2);
      mft[0].start_lba = salvor::kSparseLba;
      mft[0].sectors = 60;
      mft[1].start_lba = 0;
      mft[1].sectors = 16;
      salvor::JoinSpilledFiles(handle, part, mft);
      salvor::Close(handle);
    }
  }
  salvor::ResolveAttrLists(part);
  salvor::TableOf(part).ForEachNode(
      [&](salvor::FileNode& node) {
        if (node.runs_format == salvor::RunsFormat::Extents) {
          if (node.runs.size() % 16 != 0) __builtin_trap();
          salvor::ExtentsToRuns(node, part);
        }
      },
      true);
  salvor::TableOf(part).ForEachNode(
      [](salvor::FileNode& node) {
        if (node.IsHidden()) __builtin_trap();  // every extension record is gone
      },
      true);
  return 0;
}

// A small image file holding found files at chosen sectors, and a result set whose one
// slot lists them, for the preview tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "fs/found_file.h"
#include "platform/platform.h"
#include "recover/recover_fixture.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "support/test_support.h"

namespace salvor::test {

class PreviewDisk {
 public:
  explicit PreviewDisk(uint64_t sectors) : image_(dir_ / "disk.img") {
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, sectors * 512);
    device_.device_path = platform::FromNativePath(image_.string());
    device_.sector_count = sectors;
  }

  // Writes `data` at sector `lba` of the image.
  void Store(uint64_t lba, const std::vector<uint8_t>& data) {
    std::fstream out(image_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(lba * 512));
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }

  // A file node below the root with the given extents.
  static FileNode File(uint32_t number, std::u16string name, uint64_t size, uint8_t type,
                       const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
    FileNode node = TestNode(number, NodeTable::kRoot, std::move(name), NodeKind::File, size);
    node.type_code = type;
    SetExtents(node, extents);
    return node;
  }

  // The nodes as one slot of `results`; the slot's index.
  uint32_t AddSlot(ResultSet& results, const std::vector<FileNode>& nodes) {
    PartInfo part = device_;
    part.fs_type = FsType::Carved;
    part.label = u"DATA";
    NodeTable& table = TableOf(part);
    table.CreateRootAndLost();
    for (const auto& node : nodes) table.AddNode(node, true, FsType::Carved);
    results.Reset();
    return results.AddPartition(std::move(part), false).value_or(0);
  }

  const PartInfo& Device() const { return device_; }
  const std::filesystem::path& Image() const { return image_; }

  // Reads a found file the way the worker's default reader does, from this image.
  std::function<uint64_t(NodeRef, uint8_t*, uint64_t)> Reader(ResultSet& results) const {
    return [&results, device = device_](NodeRef ref, uint8_t* buffer, uint64_t length) {
      auto file = FoundFile::Open(results, ref, device);
      return file ? file->Read(0, buffer, length) : 0;
    };
  }

 private:
  TempDir dir_;
  std::filesystem::path image_;
  PartInfo device_;
};

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace salvor::test

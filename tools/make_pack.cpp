// Builds the resource pack Recovery.dat from the resources folder: a ZIP archive of every
// resource file (Base.dat, READMEs and build files excepted), each 16-bit unit scrambled,
// plus a header with the pack's size and MD5 for the reader's check.
//
// usage: salvor_make_pack RESOURCE_DIR PACK_FILE DIGEST_HEADER
//
// The archive is reproducible: entries are sorted by path and carry a fixed time stamp, so
// the same resources always give the same pack and the same digest.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/pack_format.h"
#include "pack_builder.h"

namespace fs = std::filesystem;

namespace {

bool WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RESOURCE_DIR PACK_FILE DIGEST_HEADER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path pack_path = argv[2];
  const fs::path header_path = argv[3];
  std::error_code ec;
  fs::create_directories(pack_path.parent_path(), ec);
  fs::create_directories(header_path.parent_path(), ec);

  std::string error;
  std::vector<std::string> entries;
  std::vector<uint8_t> pack;
  if (!salvor::tools::ListPackEntries(root, entries, error) ||
      !salvor::tools::BuildPack(root, entries, salvor::kPackMask, pack_path.string() + ".zip.tmp",
                                pack, error)) {
    std::fprintf(stderr, "salvor_make_pack: %s\n", error.c_str());
    return 1;
  }
  const std::string md5 = salvor::tools::PackMd5(pack);
  if (md5.empty()) {
    std::fprintf(stderr, "salvor_make_pack: cannot compute the MD5 of the pack\n");
    return 1;
  }
  const std::string header = salvor::tools::DigestHeader(pack.size(), md5);
  if (!WriteFile(pack_path, pack.data(), pack.size()) ||
      !WriteFile(header_path, header.data(), header.size())) {
    std::fprintf(stderr, "salvor_make_pack: cannot write %s or %s\n", pack_path.c_str(),
                 header_path.c_str());
    return 1;
  }
  return 0;
}

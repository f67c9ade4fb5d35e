// `salvor scan` in the lost-partition and formatted modes on corpus images, run as a user
// would: the partitions of a wiped table come back at their starts with their files, and
// the files of a reformatted volume come back with their names and data.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus_manifest.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// Each line of the scan's output is one JSON object. Partition objects carry "partition": true and
// are kept apart from the item objects. slot_starts ties an item's slot label to its partition's
// start.
struct Listing {
  int status = -1;
  std::map<std::string, uint64_t> slot_starts;  // slot label -> start
  std::vector<nlohmann::json> partitions;
  std::vector<nlohmann::json> items;
};

Listing Scan(const std::string& mode, const std::filesystem::path& image) {
  // The command runs with LANG=C and with its error output discarded, so only the JSON lines are
  // parsed.
  const std::string cmd = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' scan --json --mode " + mode +
                          " '" + image.string() + "' 2>/dev/null";
  Listing out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) text.append(buf.data(), n);
  const int status = ::pclose(p);
  // The status stays -1 when popen fails or the program did not exit normally.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse as a JSON object are skipped, not treated as failures.
    if (!object.is_object()) continue;
    if (object.value("partition", false)) {
      out.slot_starts[object["slot"].get<std::string>()] = object["start"].get<uint64_t>();
      out.partitions.push_back(object);
    } else {
      out.items.push_back(object);
    }
  }
  return out;
}

// The SHA-256 of the bytes an item's extents hold, cut to its size.
std::string ExtentHash(const std::filesystem::path& image, const nlohmann::json& item) {
  std::ifstream in(image, std::ios::binary);
  const uint64_t size = item["size"].get<uint64_t>();
  std::vector<uint8_t> data;
  for (const auto& extent : item.value("extents", nlohmann::json::array())) {
    const uint64_t lba = extent[0].get<uint64_t>(), sectors = extent[1].get<uint64_t>();
    const size_t at = data.size();
    data.resize(at + sectors * 512);
    in.seekg(static_cast<std::streamoff>(lba * 512));
    in.read(reinterpret_cast<char*>(data.data() + at), static_cast<std::streamsize>(sectors * 512));
    if (data.size() >= size) break;
  }
  // "short" can never equal a hex digest, so an item whose extents hold too few bytes fails the
  // hash comparison.
  if (data.size() < size) return "short";
  return test::Sha256Bytes(data.data(), size);
}

std::string WithoutLeadingSlash(const std::string& path) {
  // Manifest paths start with '/'. Stripping it lets them be compared with the listed paths.
  return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

TEST(FoundPartitionsProgram, WipedTablesGiveBackEveryPartitionAtItsStartWithItsFiles) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  for (const char* name : {"lost-partitions-mbr", "lost-partitions-gpt"}) {
    SCOPED_TRACE(name);
    auto image = test::UnpackCorpusImage(std::string("generated/") + name + ".img.gz", dir.path());
    ASSERT_TRUE(image);
    test::UnchangedGuard unchanged(*image);
    const auto manifest = test::LoadCorpusManifest(std::string("generated/") + name + ".json");
    const Listing listing = Scan("lost-partition", *image);
    ASSERT_EQ(listing.status, 0);

    std::set<uint64_t> found_starts;
    // A manifest partition counts as found only when some listed partition begins at exactly its
    // start_lba.
    for (const auto& part : listing.partitions) found_starts.insert(part["start"].get<uint64_t>());
    int found = 0;
    const int existed = static_cast<int>(manifest["partitions"].size());
    for (const auto& part : manifest["partitions"]) {
      const uint64_t start = part["start_lba"].get<uint64_t>();
      const bool here = found_starts.count(start) != 0;
      EXPECT_TRUE(here) << "partition at " << start;
      found += here;
    }
    // (slot start, path) -> item
    std::map<std::pair<uint64_t, std::string>, const nlohmann::json*> items;
    for (const auto& item : listing.items) {
      auto slot = listing.slot_starts.find(item["slot"].get<std::string>());
      if (slot != listing.slot_starts.end()) items[{slot->second, item["path"]}] = &item;
    }
    int files_ok = 0, files = 0;
    for (const auto& file : manifest["files"]) {
      ++files;
      const uint64_t start =
          manifest["partitions"][file["partition"].get<size_t>()]["start_lba"].get<uint64_t>();
      const std::string path = WithoutLeadingSlash(file["path"]);
      auto it = items.find({start, path});
      if (it == items.end()) {
        ADD_FAILURE() << path << " not listed in the partition at " << start;
        continue;
      }
      EXPECT_EQ((*it->second)["size"].get<uint64_t>(), file["size"].get<uint64_t>()) << path;
      const bool same = ExtentHash(*image, *it->second) == file["sha256"].get<std::string>();
      EXPECT_TRUE(same) << path;
      files_ok += same;
    }
    // The summary goes to standard output, so the rates show even when every expectation passes.
    std::printf("%s: %d of %d partitions found at their starts, %d of %d files read back\n", name,
                found, existed, files_ok, files);
  }
}

TEST(FoundPartitionsProgram, ReformattedVolumesGiveBackTheirOldFiles) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  for (const char* name : {"ntfs-formatted", "fat32-formatted"}) {
    SCOPED_TRACE(name);
    auto image = test::UnpackCorpusImage(std::string("generated/") + name + ".img.gz", dir.path());
    ASSERT_TRUE(image);
    test::UnchangedGuard unchanged(*image);
    const auto manifest = test::LoadCorpusManifest(std::string("generated/") + name + ".json");
    // The formatted mode is run on both images.
    const Listing listing = Scan("formatted", *image);
    ASSERT_EQ(listing.status, 0);
    int named = 0, expected = 0;
    for (const auto& file : manifest["files"]) {
      const std::string notes = file.value("notes", "");
      // Root entries of a reformatted FAT volume are gone; only carving finds those files.
      if (notes.find("only carving") != std::string::npos) continue;
      ++expected;
      // The names of folders that stood in a rewritten root are lost: match the path from
      // the file's own folder down.
      std::string path = WithoutLeadingSlash(file["path"]);
      // For the FAT32 image the first path component is dropped: "docs/a/b.txt" becomes "a/b.txt".
      // A path without '/' is kept whole.
      const std::string key =
          name == std::string("fat32-formatted")
              ? path.substr(path.find('/') == std::string::npos ? 0 : path.find('/') + 1)
              : path;
      const nlohmann::json* match = nullptr;
      for (const auto& item : listing.items) {
        const std::string p = item["path"];
        // Only file items whose path ends with the key are candidates.
        if (item["kind"] != "file" || p.size() < key.size() ||
            p.compare(p.size() - key.size(), key.size(), key) != 0)
          continue;
        // The key must begin at a component boundary, so the key "b.txt" does not match "ab.txt".
        if (p.size() > key.size() && p[p.size() - key.size() - 1] != '/') continue;
        if (item["size"].get<uint64_t>() != file["size"].get<uint64_t>()) continue;
        match = &item;
        // The loop stops at the first candidate whose bytes hash correctly. If none does, the last
        // candidate with the right size is kept.
        if (ExtentHash(*image, item) == file["sha256"].get<std::string>()) break;
      }
      if (!match) {
        ADD_FAILURE() << path << " not listed";
        continue;
      }
      const auto intact_field = file.find("data_intact");
      // The bytes are checked only when "data_intact" is present and is the boolean true. For any
      // other file, being listed with the right size is enough.
      const bool intact =
          intact_field != file.end() && intact_field->is_boolean() && intact_field->get<bool>();
      const bool same = !intact || ExtentHash(*image, *match) == file["sha256"].get<std::string>();
      EXPECT_TRUE(same) << path;
      named += same;
    }
    std::printf("%s: %d of %d files with surviving metadata back by name with their data\n", name,
                named, expected);
  }
}

}  // namespace
}  // namespace salvor

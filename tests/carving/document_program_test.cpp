// `salvor scan` and `salvor recover` naming carved office documents and archives from
// their content, on a raw image that holds the LibreOffice-made fixtures and no file
// system.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

std::string Inflated(const std::string& name) {
  const std::string path = std::string(SALVOR_TEST_DATA_DIR) + "/documents/" + name + ".gz";
  std::string bytes;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return bytes;
  char chunk[65536];
  int n = 0;
  while ((n = gzread(in, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  gzclose(in);
  return bytes;
}

struct Placed {
  std::string file;
  uint64_t lba;
  std::string name;  // the carved name expected
  std::string title;
};

// Each file starts on its own 64 KiB boundary after 1 MiB of zeros; 8 MiB in all.
const std::vector<Placed> kPlaced = {
    {"report.doc", 0x800, "Bob Editor__2021-06-01__Quarterly report__North__800.doc",
     "Quarterly report__North"},
    {"book.xls", 0x880, "Bob Editor__2021-06-01__Sheet1 _ Sheet2 _ Name__880.xls",
     "Sheet1 _ Sheet2 _ Name"},
    {"report.docx", 0x900, "Bob Editor__2021-06-01__Quarterly reportNorth__900.docx",
     "Quarterly reportNorth"},
    {"slides.pptx", 0x980, "Bob Editor__2021-06-01__Harbour survey__980.pptx", "Harbour survey"},
    {"plain.zip", 0xA00, "notes.txt__a00.zip", "notes.txt"},
};

fs::path MakeImage(const fs::path& dir) {
  const fs::path image = dir / "documents.img";
  std::string bytes(8 << 20, '\0');  // the smallest image a scan takes
  for (const Placed& p : kPlaced) {
    const std::string file = Inflated(p.file);
    EXPECT_FALSE(file.empty()) << p.file;
    bytes.replace(p.lba * 512, file.size(), file);
  }
  std::ofstream(image, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return image;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

TEST(DocumentProgram, ScanAndRecoverNameCarvedDocumentsFromTheirContent) {
  test::TempDir dir;
  const fs::path image = MakeImage(dir.path());
  test::UnchangedGuard guard(image);
  // The day of an instant depends on the zone; the fixtures' 08:00 UTC is the same day
  // from UTC-8 to UTC+15.
  const std::string env = "LANG=C TZ=UTC ";

  std::map<std::string, nlohmann::json> found;
  std::istringstream lines(Output(env +
                                  "'" SALVOR_RUNTIME_DIR "/salvor' scan --mode deep --json '" +
                                  image.string() + "' 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const auto object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_object() && object.contains("name")) found[object["name"]] = object;
  }
  for (const Placed& p : kPlaced) {
    SCOPED_TRACE(p.file);
    ASSERT_TRUE(found.count(p.name)) << "not listed under its content's name";
    const nlohmann::json& item = found[p.name];
    EXPECT_EQ(item.value("title", ""), p.title);
    if (p.file != "plain.zip") {
      EXPECT_EQ(item.value("author", ""), "Bob Editor");
    }
  }

  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  ASSERT_EQ(test::RunCommand(env + "'" SALVOR_RUNTIME_DIR "/salvor' recover --mode deep --to '" +
                             out.string() + "' '" + image.string() + "' >/dev/null 2>&1"),
            0);
  std::map<std::string, fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) written[entry.path().filename().string()] = entry.path();
  for (const Placed& p : kPlaced) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(written.count(p.name));
    std::ifstream in(written[p.name], std::ios::binary);
    const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string original = Inflated(p.file);
    // Compound files are sized in whole sectors; the original is a prefix of the copy.
    EXPECT_EQ(copy.substr(0, original.size()), original);
  }
}

}  // namespace
}  // namespace salvor

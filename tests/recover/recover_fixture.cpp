/*
 * Builds the process-wide text and settings tables from the English text file and the default
 * settings file in the source tree, adds any caller overrides, installs the tables and then builds
 * the catalogue. It also makes test file nodes and encodes explicit extent lists into a node's run
 * bytes.
 */
#include "recover/recover_fixture.h"

#include <fstream>
#include <iterator>

#include "base/config.h"
#include "carving/catalogue.h"

namespace salvor::test {

namespace {

// Reads the whole file as raw bytes and decodes them as little-endian UTF-16. A file that cannot
// be opened gives no bytes to decode.
std::u16string ReadUtf16File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  return DecodeUtf16Le(bytes);
}

}  // namespace

void InstallRecoverTables(const std::vector<std::pair<std::u16string, std::u16string>>& overrides) {
  SoftTables tables;
  LoadTextTable(ReadUtf16File(std::string(SALVOR_SOURCE_DIR) + "/resources/Lang/en.txt"),
                tables.texts);
  tables.texts.MarkLoaded();
  std::u16string settings =
      ReadUtf16File(std::string(SALVOR_SOURCE_DIR) + "/resources/Salvor/VerCfg.txt");
  // Each override becomes an extra "Default-Key:value" line after the file's own lines, so
  // ("SaveDir", "Out") adds "\nDefault-SaveDir:Out".
  for (const auto& [key, value] : overrides) settings += u"\nDefault-" + key + u":" + value;
  LoadSettingsTable(settings, u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  // The catalogue is built only after the new tables are installed.
  BuildCatalogue();
}

FileNode TestNode(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
                  uint64_t size, uint64_t startLba) {
  FileNode node;
  node.number = number;
  node.parent = parent;
  node.name = std::move(name);
  node.SetKind(kind);
  node.size = size;
  node.start_lba = startLba;
  // Every test node starts with the same fixed type code.
  node.type_code = 46;
  return node;
}

void SetExtents(FileNode& node, const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
  node.runs.clear();
  for (const auto& [lba, sectors] : extents) {
    // Each extent takes 16 bytes: the first sector, then the sector count, each as eight
    // little-endian bytes. So (100, 8) gives 0x64 and seven zeros, then 0x08 and seven zeros.
    for (int i = 0; i < 8; ++i) node.runs.push_back(static_cast<uint8_t>(lba >> (8 * i)));
    for (int i = 0; i < 8; ++i) node.runs.push_back(static_cast<uint8_t>(sectors >> (8 * i)));
  }
  node.runs_format = RunsFormat::Extents;
}

}  // namespace salvor::test

// Base.dat, the resource pack and the three key tables.
#include "base/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/diagnostics.h"
#include "base/pack.h"
#include "base/pack_format.h"
#include "base/strings.h"
#include "base/texts.h"
#include "pack_builder.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// Writes the FF FE byte-order mark, then each UTF-16 code unit low byte first. For example, u"A"
// gives FF FE 41 00.
std::vector<uint8_t> Utf16File(std::u16string_view text) {
  std::vector<uint8_t> out = {0xFF, 0xFE};
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Creates the parent folders first, so nested names such as "Acme/VerCfg.txt" can be written.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a pack from `files` (relative path → content) the way the build does, and the
// check that accepts exactly that pack.
struct BuiltPack {
  std::vector<uint8_t> bytes;
  PackCheck check;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in void functions. The
// check records the pack's size, MD5 digest and mask with verification on, so it accepts only
// these exact bytes.
BuiltPack BuildTestPack(const std::map<std::string, std::vector<uint8_t>>& files,
                        uint16_t mask = 0x1234) {
  test::TempDir dir;
  for (const auto& [name, content] : files) WriteBytes(dir.path() / "res" / name, content);
  std::vector<std::string> entries;
  std::string error;
  BuiltPack pack;
  EXPECT_TRUE(tools::ListPackEntries(dir.path() / "res", entries, error)) << error;
  EXPECT_TRUE(tools::BuildPack(dir.path() / "res", entries, mask, dir.path() / "scratch.zip",
                               pack.bytes, error))
      << error;
  pack.check = PackCheck{pack.bytes.size(), tools::PackMd5(pack.bytes), mask, true};
  return pack;
}

// A small brand with two editions and a language file.
std::map<std::string, std::vector<uint8_t>> SampleResources() {
  // Base.dat and README.md are present so the round-trip test can show they stay out of the pack.
  // VerCfg.txt mixes Default and Clone lines, a padded value and a name that is not an accepted
  // setting.
  return {
      {"Base.dat", {'x'}},
      {"README.md", {'x'}},
      {"Acme/VerCfg.txt", Utf16File(u"Default-MustScanEnd:1\r\n"
                                    u"Clone-MustScanEnd:0\r\n"
                                    u"Default-SaveDir:  Recovered  \r\n"
                                    u"Default-NotAKey:1\r\n")},
      {"Acme/Splash.bmp", {'B', 'M', 1}},
      {"Lang/xx.txt", Utf16File(u"UsbNeedRetry:Plug it in again\nFindFileNum:Found\n")},
      {"Dlg/MainDlg.bmp", {'B', 'M', 2}},
  };
}

// MarkLoaded is needed because a table that is not loaded answers every lookup with an empty
// string.
KeyTable Base(std::u16string brand, std::u16string edition, std::u16string language) {
  KeyTable base;
  base.Set(u"Brand", std::move(brand));
  base.Set(u"Version", std::move(edition));
  base.Set(u"language", std::move(language));
  base.MarkLoaded();
  return base;
}

class ProcessTablesTest : public ::testing::Test {
 protected:
  // The process tables and the trace sink are global, so both are reset after each test to keep
  // one test's state out of the next.
  void TearDown() override {
    ResetProcessTables();
    SetTraceSink({});
  }
};

// ---- Line parsing and key rules -----------------------------------------------------------

TEST(KeyLines, SplitsAtFirstColonAndTrimsValues) {
  // The expected list shows the rules. A line without a key or without a colon is dropped, and a
  // lone \r ends a line. Only the first colon splits, leading blanks and trailing spaces are
  // trimmed while a trailing tab stays, and the last line needs no line break.
  const auto lines = ParseKeyLines(
      u":only a leading colon\r\n"
      u"Plain:value\r\n"
      u"Spaced: \t padded text  \n"
      u"no colon at all\r"
      u"Empty:\n"
      u"Url:http://host:80/\n"
      u"Tab:text\t\n"
      u"\n"
      u"Last:no line break");
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"Plain", u"value"},         {u"Spaced", u"padded text"}, {u"Empty", u""},
      {u"Url", u"http://host:80/"}, {u"Tab", u"text\t"},         {u"Last", u"no line break"},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].key, expected[i].first) << i;
    EXPECT_EQ(lines[i].value, expected[i].second) << i;
  }
}

// The BOM that Utf16File adds does not appear in the decoded text, and empty input decodes to an
// empty string.
TEST(KeyLines, DecodesUtf16WithOrWithoutBom) {
  EXPECT_EQ(DecodeUtf16Le(Utf16File(u"A:中")), u"A:中");
  const std::vector<uint8_t> no_bom = {'A', 0, ':', 0, 'b', 0, 0x7F};  // odd byte dropped
  EXPECT_EQ(DecodeUtf16Le(no_bom), u"A:b");
  EXPECT_EQ(DecodeUtf16Le({}), u"");
}

TEST(KeyTables, CaseAndTrailingColonFindTheSameEntry) {
  KeyTable texts;
  // Loaded before MarkLoaded, so the first lookup shows that an unmarked table stays silent.
  LoadTextTable(u"usbneedretry:Reconnect\n:Ignored\n", texts);
  EXPECT_EQ(texts.Find(u"UsbNeedRetry"), u"") << "a table not yet loaded answers nothing";
  texts.MarkLoaded();
  for (std::u16string_view key : {u"UsbNeedRetry", u"USBNEEDRETRY:", u"usbneedretry"}) {
    EXPECT_EQ(texts.Find(key), u"Reconnect");
  }
  EXPECT_EQ(texts.entries().size(), 1u) << "a line whose only colon comes first is ignored";
  EXPECT_EQ(texts.Find(u"Missing"), u"");
}

// ---- Settings ---------------------------------------------------------------------------------

TEST_F(ProcessTablesTest, EditionSettingWinsOverDefault) {
  // The Clone line overrides the Default one. The Other- line belongs to another edition, and
  // Bogus is not an accepted name.
  const std::u16string file =
      u"Default-MustScanEnd:1\n"
      u"Clone-MustScanEnd:0\n"
      u"Default-Bogus:1\n"
      u"Other-SaveDir:Elsewhere\n"
      u"Default-SaveDir:Recovered\n";
  struct Case {
    std::u16string edition;
    std::u16string must_scan_end;
  };
  // Clone has its own value 0, while Standard and Home have no line of their own and fall back to
  // Default's 1.
  for (const Case& c : {Case{u"Clone", u"0"}, Case{u"Standard", u"1"}, Case{u"Home", u"1"}}) {
    SoftTables tables;
    tables.base = Base(u"Acme", c.edition, u"xx");
    LoadSettingsTable(file, c.edition, tables.settings);
    tables.settings.MarkLoaded();
    InstallProcessTables(std::move(tables));
    EXPECT_EQ(SettingValue(u"MustScanEnd"), c.must_scan_end) << Utf16ToUtf8(c.edition);
    EXPECT_EQ(SoftCfgOn(u"MustScanEnd"), c.must_scan_end == u"1");
    EXPECT_EQ(SettingValue(u"SaveDir"), u"Recovered") << "another edition's line does not apply";
  }
  EXPECT_FALSE(ProcessTables().settings.Contains(u"Default-Bogus"))
      << "names outside the accepted list are not stored";
}

// The settings table is marked loaded but empty, so the lookup misses and writes exactly one trace
// line naming the edition and key.
TEST_F(ProcessTablesTest, MissingSettingIsEmptyAndLogged) {
  std::vector<std::string> lines;
  SetTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  SoftTables tables;
  tables.base = Base(u"Acme", u"Standard", u"xx");
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  EXPECT_EQ(SettingValue(u"SaveDir"), u"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "****** Get soft cfg failed: Standard SaveDir");
}

// ---- Base.dat ---------------------------------------------------------------------------------

TEST(ReadBaseSettings, EmptyValuesAreRetriedOnceThenRefused) {
  // Each key maps to its successive answers, and any read past the list answers empty.
  struct Case {
    std::map<std::u16string, std::vector<std::u16string>> reads;  // successive answers
    std::string expected;
  };
  // Brand, Version and language are read in that order and give errors 1, 2 and 3. A single empty
  // answer followed by a value passes, because each key is retried once.
  const std::vector<Case> cases = {
      {{{u"Brand", {u"", u""}}}, "ReadBaseCfg err 1"},
      {{{u"Brand", {u"", u"Acme"}}, {u"Version", {u"Std"}}, {u"language", {u"en"}}}, ""},
      {{{u"Brand", {u"Acme"}}, {u"Version", {u"", u""}}}, "ReadBaseCfg err 2"},
      {{{u"Brand", {u"Acme"}}, {u"Version", {u"Std"}}, {u"language", {u"", u""}}},
       "ReadBaseCfg err 3"},
  };
  for (const Case& c : cases) {
    std::map<std::u16string, size_t> calls;
    std::vector<uint32_t> sleeps;
    auto reads = c.reads;
    IniReader read = [&](std::u16string_view section, std::u16string_view key) {
      EXPECT_EQ(section, u"Setting");
      auto& answers = reads[std::u16string(key)];
      const size_t n = calls[std::u16string(key)]++;
      return n < answers.size() ? answers[n] : std::u16string();
    };
    KeyTable base;
    EXPECT_EQ(ReadBaseSettings(
                  read, [&](uint32_t ms) { sleeps.push_back(ms); }, base),
              c.expected);
    // For a twice-empty Brand there are exactly two reads with one 1000 ms sleep between them, and
    // the table is not marked loaded.
    if (c.expected == "ReadBaseCfg err 1") {
      EXPECT_EQ(calls[u"Brand"], 2u) << "read exactly twice";
      EXPECT_EQ(sleeps, std::vector<uint32_t>{1000});
      EXPECT_FALSE(base.loaded());
    }
    if (c.expected.empty()) {
      EXPECT_EQ(base.Find(u"brand"), u"Acme");
      EXPECT_EQ(base.Find(u"Owner"), u"");
    }
  }
}

// ---- The pack -----------------------------------------------------------------------------------

TEST(Pack, BuilderAndReaderRoundTrip) {
  const BuiltPack pack = BuildTestPack(SampleResources());
  EXPECT_EQ(BuildTestPack(SampleResources()).bytes, pack.bytes) << "rebuilding is reproducible";

  KeyTable settings, texts;
  ASSERT_EQ(
      LoadSettingsPack(pack.bytes, pack.check, Base(u"ACME", u"Clone", u"XX"), settings, texts),
      "");
  EXPECT_EQ(texts.Find(u"usbneedretry"), u"Plug it in again");
  EXPECT_EQ(settings.Find(u"Clone-MustScanEnd"), u"0");
  EXPECT_EQ(settings.Find(u"Default-SaveDir"), u"Recovered");

  // XOR is its own inverse, so scrambling the pack again with the same mask gives back the plain
  // ZIP.
  std::vector<uint8_t> plain = pack.bytes;
  ScrambleUnits(plain.data(), plain.size(), pack.check.mask);
  auto zip = MemoryZip::Open(plain);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->EntryNames(), (std::vector<std::string>{"Acme/Splash.bmp", "Acme/VerCfg.txt",
                                                         "Dlg/MainDlg.bmp", "Lang/xx.txt"}))
      << "Base.dat and READMEs stay out; entries are sorted";
}

TEST(Pack, ScramblingLeavesTheOddByte) {
  // Each little-endian 16-bit unit is XORed with the mask. 0x0000 becomes 0xA35C, written 5C A3,
  // and 0xFFFF becomes 0x5CA3, written A3 5C. The fifth byte has no partner and stays.
  std::vector<uint8_t> data = {0x00, 0x00, 0xFF, 0xFF, 0x42};
  ScrambleUnits(data.data(), data.size(), 0xA35C);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x5C, 0xA3, 0xA3, 0x5C, 0x42}));
}

TEST(Pack, AlteredOrForeignPacksAreRefused) {
  const BuiltPack pack = BuildTestPack(SampleResources());
  const KeyTable base = Base(u"Acme", u"Std", u"xx");
  // Besides returning the error, each run checks that a table is loaded exactly when the error is
  // empty.
  auto run = [&](std::optional<std::vector<uint8_t>> bytes, const PackCheck& check) {
    KeyTable settings, texts;
    std::string error = LoadSettingsPack(std::move(bytes), check, base, settings, texts);
    EXPECT_EQ(settings.loaded() || texts.loaded(), error.empty());
    return error;
  };
  // The other pack is a valid ZIP that differs from the checked pack in one file.
  auto files = SampleResources();
  files["Lang/xx.txt"] = Utf16File(u"UsbNeedRetry:Another wording\n");
  const BuiltPack other = BuildTestPack(files);
  std::vector<uint8_t> flipped = pack.bytes;
  flipped[flipped.size() / 2] ^= 1;
  std::vector<uint8_t> longer = pack.bytes;
  longer.push_back(0);
  PackCheck wrong_mask = pack.check;
  wrong_mask.mask ^= 0x0101;

  // Error 1 means no bytes were read, error 3 means the size or digest differs from the check, and
  // error 4 means the descrambled bytes are not a ZIP.
  EXPECT_EQ(run(pack.bytes, pack.check), "");
  EXPECT_EQ(run(std::nullopt, pack.check), "GetSoftCfgFromFile err 1");
  EXPECT_EQ(run(other.bytes, pack.check), "GetSoftCfgFromFile err 3") << "a valid foreign ZIP";
  EXPECT_EQ(run(flipped, pack.check), "GetSoftCfgFromFile err 3");
  EXPECT_EQ(run(longer, pack.check), "GetSoftCfgFromFile err 3");
  // Only the expected size changes, so the check compares size as well as the digest.
  PackCheck resized = pack.check;
  resized.size += 1;
  EXPECT_EQ(run(pack.bytes, resized), "GetSoftCfgFromFile err 3") << "size differs, digest same";
  EXPECT_EQ(run(pack.bytes, wrong_mask), "GetSoftCfgFromFile err 4")
      << "no ZIP archive once descrambled with another mask";

  // With verify off, the size and digest comparison is skipped.
  PackCheck unchecked = pack.check;
  unchecked.verify = false;
  EXPECT_EQ(run(other.bytes, unchecked), "") << "only the check refuses the foreign pack";
}

TEST(Pack, MissingEntriesGiveTheirErrors) {
  const BuiltPack pack = BuildTestPack(SampleResources());
  KeyTable settings, texts;
  // A brand with no folder in the pack gives error 4. A missing language gives error 5, and so
  // does a language name with "../", which does not reach Acme/VerCfg.txt.
  EXPECT_EQ(
      LoadSettingsPack(pack.bytes, pack.check, Base(u"Other", u"Std", u"xx"), settings, texts),
      "GetSoftCfgFromFile err 4");
  EXPECT_EQ(LoadSettingsPack(pack.bytes, pack.check, Base(u"Acme", u"Std", u"de"), settings, texts),
            "GetSoftCfgFromFile err 5");
  EXPECT_EQ(LoadSettingsPack(pack.bytes, pack.check, Base(u"Acme", u"Std", u"../Acme/VerCfg"),
                             settings, texts),
            "GetSoftCfgFromFile err 5");
}

// A one-entry stored ZIP written by hand, so that its fields can be forged.
std::vector<uint8_t> StoredZip(const std::string& name, const std::string& data,
                               uint32_t declared_size, uint32_t crc) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // Writes the local header: signature, version 10, flags 0, method 0 (stored), time 0 and date
  // 0x21. The stored size is the real data length, while the uncompressed size is declared_size,
  // so the two can be forged to differ.
  u32(0x04034b50);
  u16(10), u16(0), u16(0), u16(0), u16(0x21);
  u32(crc), u32(static_cast<uint32_t>(data.size())), u32(declared_size);
  u16(static_cast<uint32_t>(name.size())), u16(0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t central = static_cast<uint32_t>(out.size());
  // Writes the central directory record, with versions 20 and 10. Comment length, disk, attributes
  // and local-header offset are all 0, since the single entry starts at byte 0.
  u32(0x02014b50);
  u16(20), u16(10), u16(0), u16(0), u16(0), u16(0x21);
  u32(crc), u32(static_cast<uint32_t>(data.size())), u32(declared_size);
  u16(static_cast<uint32_t>(name.size())), u16(0), u16(0), u16(0), u16(0);
  u32(0), u32(0);
  out.insert(out.end(), name.begin(), name.end());
  const uint32_t central_size = static_cast<uint32_t>(out.size()) - central;
  // Writes the end record: disk numbers 0, one entry on the disk and in all, the directory's size
  // and offset, and no comment.
  u32(0x06054b50);
  u16(0), u16(0), u16(1), u16(1);
  u32(central_size), u32(central);
  u16(0);
  return out;
}

TEST(MemoryZipTest, LocatesIgnoringCaseAndRefusesForgedEntries) {
  const std::string data = "hello";
  const uint32_t crc = 0x3610A686;  // CRC-32 of "hello"
  // The stored name differs from the lookup name only in case.
  auto good = MemoryZip::Open(StoredZip("Dir/File.TXT", data, 5, crc));
  ASSERT_TRUE(good);
  auto read = good->ReadEntry(std::u16string_view(u"dir/file.txt"));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), data);
  // A name that is a prefix of the stored name does not match.
  EXPECT_FALSE(good->ReadEntry(std::string_view("dir/file")));

  auto bad_crc = MemoryZip::Open(StoredZip("a", data, 5, crc ^ 1));
  ASSERT_TRUE(bad_crc);
  EXPECT_FALSE(bad_crc->ReadEntry(std::string_view("a")));

  auto huge = MemoryZip::Open(StoredZip("a", data, 0x40000001, crc));
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->ReadEntry(std::string_view("a"))) << "over the entry size limit";

  // The entry declares 9 bytes, but only the 5 stored bytes follow the header.
  auto longer = MemoryZip::Open(StoredZip("a", data, 9, crc));
  ASSERT_TRUE(longer);
  EXPECT_FALSE(longer->ReadEntry(std::string_view("a"))) << "declared size not delivered";

  EXPECT_FALSE(MemoryZip::Open({}));
  // Without the end record and part of the directory.
  const std::vector<uint8_t> whole = StoredZip("a", data, 5, crc);
  ASSERT_GT(whole.size(), 30u);
  // The end record takes 22 bytes, so cutting 30 bytes removes it and the last 8 bytes of the
  // central directory.
  EXPECT_FALSE(MemoryZip::Open(std::vector<uint8_t>(whole.begin(), whole.end() - 30)));
}

// ---- Start-up ---------------------------------------------------------------------------------

SoftCfgSource TestSource(const BuiltPack& pack, int* pack_reads, int fail_from_read) {
  SoftCfgSource source;
  // Answers the three base keys with fixed values; any other key, such as Owner, gets "Tester".
  source.read_ini = [](std::u16string_view, std::u16string_view key) -> std::u16string {
    if (key == u"Brand") return u"Acme";
    if (key == u"Version") return u"Clone";
    if (key == u"language") return u"xx";
    return u"Tester";
  };
  source.sleep = [](uint32_t) {};
  // Counts reads through pack_reads, and every read numbered fail_from_read or later fails. With 2
  // the first read succeeds and the second fails; with 1 the first read fails. The lambda holds
  // pack by reference, so the pack must outlive the source.
  source.read_pack = [&pack, pack_reads, fail_from_read]() -> std::optional<std::vector<uint8_t>> {
    if (++*pack_reads >= fail_from_read) return std::nullopt;
    return pack.bytes;
  };
  source.check = pack.check;
  return source;
}

TEST_F(ProcessTablesTest, InitSoftCfgFillsTablesAndSkin) {
  const BuiltPack pack = BuildTestPack(SampleResources());
  int reads = 0;
  // 99 is never reached, so both pack reads succeed.
  ASSERT_EQ(InitSoftCfg(TestSource(pack, &reads, 99)), "");
  EXPECT_EQ(reads, 2) << "the pack is read once more for the skin";
  EXPECT_EQ(BaseValue(u"Owner"), u"Tester");
  EXPECT_EQ(GetText(u"FindFileNum"), u"Found");
  // The edition is Clone, so its own line, 0, wins over Default's 1.
  EXPECT_EQ(SettingValue(u"MustScanEnd"), u"0");
  // Skin paths are matched regardless of case.
  EXPECT_EQ(SkinImage(u"dlg/maindlg.BMP"), (std::vector<uint8_t>{'B', 'M', 2}));
  EXPECT_EQ(SkinImage(u"/Splash.bmp"), (std::vector<uint8_t>{'B', 'M', 1}))
      << "a leading slash names the brand's folder";
  EXPECT_FALSE(SkinImage(u"Dlg/None.bmp"));
}

TEST_F(ProcessTablesTest, InitSoftCfgFailsWhenTheSecondReadFails) {
  const BuiltPack pack = BuildTestPack(SampleResources());
  int reads = 0;
  // When the skin read fails, start-up fails with its own error and installs nothing. When the
  // first read fails, the pack loader's error is passed up instead.
  EXPECT_EQ(InitSoftCfg(TestSource(pack, &reads, 2)), "InitSoftCfg err 1");
  EXPECT_EQ(GetText(u"FindFileNum"), u"") << "a failed start-up leaves nothing loaded";
  reads = 0;
  EXPECT_EQ(InitSoftCfg(TestSource(pack, &reads, 1)), "GetSoftCfgFromFile err 1");
}

// Both simplified and traditional Chinese locale names, with or without an encoding suffix, give
// the Chinese text. Other names, "C" and the empty string give English.
TEST(ConfigFailure, ChineseForChineseLocales) {
  const std::u16string chinese = u"抱歉，获取软件配置失败，请重新安装我们软件！";
  const std::u16string english = u"Get software configuration failed. Please setup software again!";
  EXPECT_EQ(ConfigFailureText("zh_CN.UTF-8"), chinese);
  EXPECT_EQ(ConfigFailureText("zh_TW"), chinese);
  EXPECT_EQ(ConfigFailureText("en_US.UTF-8"), english);
  EXPECT_EQ(ConfigFailureText("C"), english);
  EXPECT_EQ(ConfigFailureText(""), english);
}

// ---- The shipped resources ------------------------------------------------------------------

const fs::path kResources = fs::path(SALVOR_SOURCE_DIR) / "resources";

// Requires the BOM. When lines is given, the raw parsed lines are returned too, so duplicate keys
// can be counted.
KeyTable LoadLanguage(const std::string& name, std::vector<KeyLine>* lines = nullptr) {
  const std::vector<uint8_t> bytes = ReadBytes(kResources / "Lang" / (name + ".txt"));
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_TRUE(bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) << name << " has no BOM";
  const std::u16string text = DecodeUtf16Le(bytes);
  if (lines) *lines = ParseKeyLines(text);
  KeyTable table;
  LoadTextTable(text, table);
  table.MarkLoaded();
  return table;
}

// The printf directives of a text, in order ("%s", "%u", "%02u", "%%" ...).
std::vector<std::string> Directives(const std::u16string& text) {
  const std::string utf8 = Utf16ToUtf8(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] != '%') continue;
    size_t j = i + 1;
    while (j < utf8.size() &&
           std::string_view("-+ #0123456789.lh").find(utf8[j]) != std::string_view::npos) {
      ++j;
    }
    if (j < utf8.size()) out.push_back(utf8.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

TEST(LanguageFiles, DefineTheSameKeysWithMatchingFormats) {
  std::vector<KeyLine> en_lines;
  const KeyTable en = LoadLanguage("en", &en_lines);
  const KeyTable zh = LoadLanguage("zh-CN");
  ASSERT_GT(en.entries().size(), 300u);
  // The parsed lines keep every line while the table keeps one entry per key, so equal counts mean
  // no key is repeated.
  EXPECT_EQ(en_lines.size(), en.entries().size()) << "a key is defined twice";

  std::set<std::u16string> en_keys, zh_keys;
  for (const auto& [key, value] : en.entries()) en_keys.insert(key);
  for (const auto& [key, value] : zh.entries()) zh_keys.insert(key);
  EXPECT_EQ(en_keys, zh_keys);

  for (const KeyTable* table : {&en, &zh}) {
    for (const auto& [key, value] : table->entries()) {
      EXPECT_FALSE(value.empty()) << Utf16ToUtf8(key);
      EXPECT_EQ(key.find(u' '), std::u16string::npos) << Utf16ToUtf8(key);
    }
  }
  for (const auto& [key, value] : en.entries()) {
    // The directives must match in order, so a translated format takes the same arguments as the
    // English one.
    EXPECT_EQ(Directives(value), Directives(zh.Find(key))) << Utf16ToUtf8(key);
  }
  // The type descriptions of the catalogue and a few keys the engine quotes.
  for (std::u16string_view key : {u"TypeDesc37", u"TypeDesc46", u"TypeDesc49", u"TypeDesc175",
                                  u"UsbNeedRetry", u"ScanEncountErr", u"Document", u"Exit"}) {
    EXPECT_NE(en.Find(key), u"") << Utf16ToUtf8(key);
  }
  EXPECT_EQ(zh.Find(u"TypeDesc37"), u"MS Office 2007 WORD 文档");
  EXPECT_EQ(zh.Find(u"ConfigFailed"), ConfigFailureText("zh_CN"))
      << "the compiled-in start-up message and the language file agree";
  EXPECT_EQ(en.Find(u"ConfigFailed"), ConfigFailureText("en_US"));
}

TEST(LanguageFiles, DefineEveryKeyTheCodeLooksUp) {
  const KeyTable en = LoadLanguage("en");
  // Counts only a literal key followed directly by the closing quote and parenthesis, so calls
  // built from variables or concatenation are skipped.
  static constexpr std::string_view kCall = "GetText(u\"";
  size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(SALVOR_SOURCE_DIR) / "src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    for (size_t pos = source.find(kCall); pos != std::string::npos;
         pos = source.find(kCall, pos + 1)) {
      const size_t begin = pos + kCall.size();
      const size_t end = source.find('"', begin);
      if (end == std::string::npos || source.compare(end, 2, "\")") != 0) continue;
      const std::string key = source.substr(begin, end - begin);
      ++found;
      EXPECT_TRUE(en.Contains(Utf8ToUtf16(key))) << key << " used in " << entry.path();
    }
  }
  // Stops the test from passing when the source scan finds no calls at all.
  EXPECT_GT(found, 0u);
}

TEST(LanguageFiles, SettingsFileCoversEveryAcceptedKey) {
  const std::u16string text = DecodeUtf16Le(ReadBytes(kResources / "Salvor" / "VerCfg.txt"));
  // Each accepted key needs a Default- line, so that every edition gets a value even without a
  // line of its own.
  for (std::u16string_view edition : {u"Standard", u"DiskClone"}) {
    KeyTable settings;
    LoadSettingsTable(text, edition, settings);
    settings.MarkLoaded();
    for (std::u16string_view key : AcceptedSettingKeys()) {
      EXPECT_TRUE(settings.Contains(u"Default-" + std::u16string(key))) << Utf16ToUtf8(key);
    }
  }
}

// Loads the real Base.dat and Recovery.dat from the runtime folder with the production check, so
// the shipped pack must match the built-in size, digest and mask.
TEST_F(ProcessTablesTest, BuiltPackLoadsWithTheBuiltInCheck) {
  const fs::path runtime = SALVOR_RUNTIME_DIR;
  SoftCfgSource source = ProductionSoftCfgSource();
  source.read_ini = [base = (runtime / "Base.dat").u16string()](std::u16string_view section,
                                                                std::u16string_view key) {
    return platform::ReadIniValue(base, section, key);
  };
  source.read_pack = [pack = runtime / "Recovery.dat"] {
    return platform::ReadWholeFile(pack.u16string());
  };
  ASSERT_EQ(InitSoftCfg(source), "");
  EXPECT_EQ(BaseValue(u"Brand"), u"Salvor");
  EXPECT_EQ(GetText(u"Exit"), u"Exit");
  EXPECT_NE(GetText(u"UsbNeedRetry"), u"");
  EXPECT_EQ(SettingValue(u"SaveDir"), u"Recovered");
  const auto splash = SkinImage(u"/Splash.bmp");
  ASSERT_TRUE(splash);
  EXPECT_EQ((*splash)[0], 'B');
  EXPECT_TRUE(SkinImage(u"Dev/DiskIco.png"));
}

}  // namespace
}  // namespace salvor

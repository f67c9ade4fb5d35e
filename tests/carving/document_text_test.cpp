// The document and archive readers: real documents written by LibreOffice, archives
// written by zip and Python, and crafted structures for the faults they must survive.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/texts.h"
#include "carving/carved_files.h"
#include "carving/catalogue.h"
#include "carving/docs/compound_file.h"
#include "carving/docs/document_text.h"
#include "carving/document_builders.h"
#include "carving/size_rules.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace docs;
using test::AddBytes;
using test::AddLe16;
using test::AddLe32;
using test::AddRecord;
using test::BuildCompoundFile;
using test::PutLe32;

// Checks the document and archive readers against gzip-packed fixtures and byte-built structures,
// comparing titles, authors, dates, preview texts and structure verdicts with exact expected
// values. The suite setup installs the English tables and builds the catalogue once, before any
// test, so text lookups and carved-name rules see the same process-wide state. Byte builders here
// and in the shared header assemble BIFF record streams, property-set streams and RAR archives,
// and the compound-file builder wraps streams into a file. Each reader gets code page 1252 for its
// 8-bit strings. The last group runs the size rule on a padded block and turns the hit's
// annotation into a carved file name.
constexpr uint32_t kCodePage = 1252;

// Reads SALVOR_TEST_DATA_DIR/documents/<name>.gz through zlib; a missing fixture records a
// non-fatal failure and returns an empty vector, so the test goes on and fails on its expectations
// instead of crashing.
std::vector<uint8_t> Fixture(const std::string& name) {
  const std::string path = std::string(SALVOR_TEST_DATA_DIR) + "/documents/" + name + ".gz";
  std::vector<uint8_t> bytes;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) {
    ADD_FAILURE() << "missing fixture " << path;
    return bytes;
  }
  uint8_t chunk[65536];
  int n = 0;
  while ((n = gzread(in, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  gzclose(in);
  return bytes;
}

// Each UTF-16 unit is narrowed to a char, so only ASCII texts survive intact.
std::string Utf8(const std::u16string& s) {
  return std::string(s.begin(), s.end());  // the tests compare ASCII texts
}

class DocumentText : public testing::Test {
 protected:
  // Runs once before the first test of the suite; the tables and catalogue stay installed for
  // every later test.
  static void SetUpTestSuite() {
    InstallProcessTables(test::EnglishTables());
    BuildCatalogue();
  }
};

// ---- Real documents -------------------------------------------------------------------------

struct DocumentCase {
  const char* file;
  uint32_t code;
  const char* title;
};

// Each fixture is read with its own type code; slides.ppt expects an empty title because its old
// format holds no text, yet it still yields an author and a date.
TEST_F(DocumentText, LibreOfficeDocumentsAreNamedByEditorDayAndFirstWords) {
  const DocumentCase cases[] = {
      {"report.doc", kDocCode, "Quarterly report__North"},
      {"report.docx", kDocxCode, "Quarterly reportNorth"},
      {"book.xls", kXlsCode, "Sheet1 _ Sheet2 _ Name"},
      {"book.xlsx", kXlsxCode, "Name"},
      {"slides.ppt", kPptCode, ""},
      {"slides.pptx", kPptxCode, "Harbour survey"},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> bytes = Fixture(c.file);
    const CarvedDocumentTexts texts = ReadCarvedDocumentTexts(c.code, bytes, kCodePage);
    EXPECT_EQ(Utf8(texts.title), c.title);
    // The last editor wins over the first author; the day is the last change's, local.
    EXPECT_EQ(Utf8(texts.author), "Bob Editor");
    // Only the month prefix is fixed, and the whole stamp must be 19 units long.
    EXPECT_EQ(Utf8(texts.date).substr(0, 8), "2021-06-");
    EXPECT_EQ(texts.date.size(), 19u);
  }
}

TEST_F(DocumentText, PreviewTextsOfRealDocuments) {
  // The workbook preview joins sheet names and strings with " | ", and the Word preview keeps each
  // paragraph mark as CR LF, where the title turns the same marks into "__".
  EXPECT_EQ(ExtractDocumentText(kXlsCode, Fixture("book.xls"), kCodePage),
            u"Sheet1 | Sheet2 | Name");
  EXPECT_EQ(ExtractDocumentText(kDocCode, Fixture("report.doc"), kCodePage),
            u"Quarterly report\r\nNorth\r\n");
  // A presentation of the old format has no text, only properties.
  EXPECT_EQ(ExtractDocumentText(kPptCode, Fixture("slides.ppt"), kCodePage), std::nullopt);
  // The properties come from the summary stream even though the presentation gives no text.
  const DocumentProperties props = ReadSummaryProperties(Fixture("slides.ppt"), kCodePage);
  EXPECT_EQ(props.author, u"Alice Author");
  EXPECT_EQ(props.last_author, u"Bob Editor");
  EXPECT_EQ(props.created.substr(0, 8), u"2021-05-");
}

TEST_F(DocumentText, ManyParagraphMarksKeepTheWordTextWithinItsLimit) {
  const auto text = ReadWordText(Fixture("marks.doc"));
  ASSERT_TRUE(text);
  // Every mark became CR LF, and the growth was cut at the limit, never inside a pair.
  EXPECT_EQ(text->size(), kWordTextUnits);
  // The fixture's paragraphs are "ab" each, so the text begins with repeated "ab\r\n" pairs.
  EXPECT_EQ(text->substr(0, 8), u"ab\r\nab\r\n");
  // Every CR must have an LF right after it, which also proves the last unit before the limit is
  // never a lone CR.
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == u'\r') {
      ASSERT_LT(i + 1, text->size());
      EXPECT_EQ((*text)[i + 1], u'\n');
    }
  }
}

TEST_F(DocumentText, ShortOrDamagedInputGivesNoText) {
  const std::vector<uint8_t> doc = Fixture("report.doc");
  const std::vector<uint8_t> docx = Fixture("report.docx");
  // Below 1,024 bytes nothing is read, whatever the bytes.
  const std::vector<uint8_t> head(doc.begin(), doc.begin() + 1000);
  EXPECT_EQ(ExtractCarvingText(kDocCode, head, kCodePage), std::nullopt);
  // An OOXML file whose central directory is cut off gives no text.
  const std::vector<uint8_t> cut(docx.begin(), docx.end() - 100);
  EXPECT_EQ(ReadOoxmlText(kDocxCode, cut), std::nullopt);
  // Every cut of a real document reads without fault.
  for (size_t length = 1024; length < doc.size(); length += 512) {
    const std::vector<uint8_t> part(doc.begin(), doc.begin() + length);
    (void)ReadCarvedDocumentTexts(kDocCode, part, kCodePage);
  }
  // The odd 97-byte step lands cuts at many offsets inside entries and headers; any cut before the
  // end leaves no central directory, so each gives no text.
  for (size_t length = 1024; length < docx.size(); length += 97) {
    const std::vector<uint8_t> part(docx.begin(), docx.begin() + length);
    EXPECT_EQ(ReadOoxmlText(kDocxCode, part), std::nullopt);
  }
}

// ---- Titles ---------------------------------------------------------------------------------

TEST_F(DocumentText, TitlesKeepFortyEightNameSafeCharacters) {
  struct Case {
    std::u16string text;
    std::optional<std::u16string> title;
  };
  // Worked cases: a CR LF becomes "__", each forbidden character becomes "_", runs of spaces
  // shrink to one, 60 letters keep 48, CJK letters stay while the accented letter becomes "_",
  // empty input gives no title, and 128 spaces hide "late" so the result is one space.
  const Case cases[] = {
      {u"Quarterly report\r\nNorth", u"Quarterly report__North"},
      {u"a:b/c\\d*e?f\"g<h>i|j\tk", u"a_b_c_d_e_f_g_h_i_j_k"},
      {u"many     spaces  here", u"many spaces here"},
      {std::u16string(60, u'x'), std::u16string(48, u'x')},
      {u"\u4E2D\u6587 caf\u00E9", u"\u4E2D\u6587 caf_"},
      {u"", std::nullopt},
      // Only the first 128 characters are looked at.
      {std::u16string(128, u' ') + u"late", u" "},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeTitleText(c.text), c.title) << Utf8(c.text);
}

// ---- Compound files -------------------------------------------------------------------------

TEST_F(DocumentText, CraftedWordTextIsCleaned) {
  // Three CRs in a row clean to one CR LF, the bytes 0x01 and 0x07 each become a space, and the
  // tab stays in the text.
  auto [word, table] = test::WordStreams("Quarterly report\r\r\rNorth\x01\x07tab\there");
  const std::vector<uint8_t> file =
      BuildCompoundFile({{u"WordDocument", word}, {u"1Table", table}});
  EXPECT_EQ(ReadWordText(file), u"Quarterly report\r\nNorth  tab\there");
  // The title then turns CR LF into "__", the two spaces into one and the tab into "_".
  EXPECT_EQ(MakeTitleText(*ReadWordText(file)), u"Quarterly report__North tab_here");

  // Without a table stream, or with a piece beyond the stream, there is no text.
  EXPECT_EQ(ReadWordText(BuildCompoundFile({{u"WordDocument", word}})), std::nullopt);
  auto [word2, table2] = test::WordStreams("text");
  PutLe32(table2, 16 + 13, 10'000 | 0x40000000u);  // the piece's fc: far past the stream
  EXPECT_EQ(ReadWordText(BuildCompoundFile({{u"WordDocument", word2}, {u"1Table", table2}})),
            std::nullopt);
}

TEST_F(DocumentText, ChainsThatLoopOrLeaveTheDataReadNothing) {
  // "some words" makes a 1,034-byte Word stream padded to 4,096 bytes, so it fills sectors 2 to 9,
  // and the table stream fills sectors 10 to 17.
  auto [word, table] = test::WordStreams("some words");
  const std::vector<uint8_t> good =
      BuildCompoundFile({{u"WordDocument", word}, {u"1Table", table}});
  ASSERT_TRUE(ReadWordText(good));
  // Sector 0 is the FAT, so the entry for sector k sits at fat + 4 * k.
  const size_t fat = test::SectorAt(0);
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // Worked damages: FAT entry 3 pointing at 3 loops at once, entry 5 pointing back at the chain's
  // first sector 2, entry 3 pointing past the 128-entry table, the WordDocument directory entry
  // (entry 1 of sector 1, start field at 116) moved to sector 120 of an 18-sector file, the
  // directory sector chained to itself, and the header's first FAT slot at 76 moved to sector
  // 4000.
  const Damage damages[] = {
      {"a sector linked to itself", fat + 4 * 3, 3},
      {"a link to an earlier sector of the chain", fat + 4 * 5, 2},
      {"a link beyond the table", fat + 4 * 3, 5000},
      {"a stream starting beyond the data", test::SectorAt(1) + 128 + 116, 120},
      {"a directory that loops", fat + 4 * 1, 1},
      {"a FAT sector beyond the data", 76, 4000},
  };
  for (const Damage& d : damages) {
    // Each damage starts from a fresh copy of the good file, so only one fault is present at a
    // time.
    std::vector<uint8_t> bad = good;
    PutLe32(bad, d.at, d.value);
    EXPECT_EQ(ReadWordText(bad), std::nullopt) << d.what;
  }
  // A file cut inside its stream sectors has no stream.
  const std::vector<uint8_t> cut(good.begin(), good.begin() + test::SectorAt(4));
  EXPECT_EQ(ReadWordText(cut), std::nullopt);
}

std::vector<uint8_t> Bof(uint16_t kind) {
  // The first two bytes give version 0x0600 in little-endian order, and the kind's low byte
  // follows; the workbook uses 5 for its globals and 16 for its sheet.
  std::vector<uint8_t> data(16, 0);
  data[0] = 0x00;
  data[1] = 0x06;
  data[2] = static_cast<uint8_t>(kind);
  return data;
}

std::vector<uint8_t> SheetName(std::string_view name) {
  // Six leading zero bytes, then a one-byte name length and a zero flag byte for 8-bit characters
  // before the name.
  std::vector<uint8_t> data(6, 0);
  data.push_back(static_cast<uint8_t>(name.size()));
  data.push_back(0);
  AddBytes(data, name);
  return data;
}

std::vector<uint8_t> Cell(uint32_t index) {
  // Six zero bytes, then a 32-bit index into the shared strings.
  std::vector<uint8_t> data(6, 0);
  AddLe32(data, index);
  return data;
}

// The string table: count, unique count, then 8-bit strings.
std::vector<uint8_t> Strings(const std::vector<std::string>& strings) {
  std::vector<uint8_t> data;
  AddLe32(data, static_cast<uint32_t>(strings.size()));
  AddLe32(data, static_cast<uint32_t>(strings.size()));
  // Each string is a 16-bit length, a zero flag byte for 8-bit characters, then its bytes.
  for (const std::string& s : strings) {
    AddLe16(data, static_cast<uint16_t>(s.size()));
    data.push_back(0);
    AddBytes(data, s);
  }
  return data;
}

std::vector<uint8_t> Workbook(const std::vector<std::string>& strings,
                              const std::vector<uint32_t>& cells) {
  // Globals with two sheet names, the shared strings and an end record, then one sheet holding a
  // label cell per index and its own end record.
  std::vector<uint8_t> s;
  AddRecord(s, 0x0809, Bof(5));
  AddRecord(s, 133, SheetName("Sheet1"));
  AddRecord(s, 133, SheetName("Sheet2"));
  AddRecord(s, 252, Strings(strings));
  AddRecord(s, 10, {});
  AddRecord(s, 0x0809, Bof(16));
  for (uint32_t index : cells) AddRecord(s, 253, Cell(index));
  AddRecord(s, 10, {});
  return s;
}

TEST_F(DocumentText, WorkbookTextFromSheetsAndSharedStrings) {
  const auto read = [](const std::vector<uint8_t>& stream, size_t limit) {
    return ReadWorkbookText(BuildCompoundFile({{u"Workbook", stream}}), limit, kCodePage);
  };
  EXPECT_EQ(read(Workbook({"Name"}, {0}), 16384), u"Sheet1 | Sheet2 | Name");
  // An empty string keeps its place: the cell after it shows the next one.
  EXPECT_EQ(read(Workbook({"", "Next"}, {1, 7}), 16384), u"Sheet1 | Sheet2 | Next");
  // Naming stops once the text passes its limit.
  EXPECT_EQ(read(Workbook({"Name"}, {0, 0, 0, 0}), 20), u"Sheet1 | Sheet2 | Name");
  // A workbook stored as "Book" is not read; a record running past the stream ends all.
  EXPECT_EQ(
      ReadWorkbookText(BuildCompoundFile({{u"Book", Workbook({"Name"}, {0})}}), 100, kCodePage),
      std::nullopt);
  std::vector<uint8_t> cut = Workbook({"Name"}, {0});
  cut.resize(4096);
  test::PutLe16(cut, cut.size() - 2 - 40, 0);
  // A record header declaring 0xFFFF data bytes after the BOF; the compound-file builder pads the
  // stream to 4,096 bytes, so the record runs past the stream.
  std::vector<uint8_t> runaway;
  AddRecord(runaway, 0x0809, Bof(5));
  AddLe16(runaway, 133);
  AddLe16(runaway, 0xFFFF);
  EXPECT_EQ(read(runaway, 100), std::nullopt);
}

TEST_F(DocumentText, SharedStringsAreReadOnceAndWithinTheirRecords) {
  // A table that claims more strings than it holds keeps those it has; tables packed one
  // after another are each read once, from their own record on.
  std::vector<uint8_t> s;
  AddRecord(s, 0x0809, Bof(5));
  std::vector<uint8_t> claims = Strings({"One"});
  // The first table claims a million strings but holds only "One".
  PutLe32(claims, 0, 1'000'000);
  AddRecord(s, 252, claims);
  // About 32,000 bytes of further tables, so the stream spans many chained sectors; cells 1 and
  // 2000 point into these later tables.
  for (int i = 0; i < 2000; ++i) AddRecord(s, 252, Strings({"x"}));
  AddRecord(s, 10, {});
  AddRecord(s, 0x0809, Bof(16));
  AddRecord(s, 253, Cell(0));
  AddRecord(s, 253, Cell(1));
  AddRecord(s, 253, Cell(2000));
  AddRecord(s, 10, {});
  // No sheet names are recorded, so the text holds only the three cells.
  EXPECT_EQ(ReadWorkbookText(BuildCompoundFile({{u"Workbook", s}}), 16384, kCodePage),
            u"One | x | x");
}

std::vector<uint8_t> SummaryStream(bool wide_last_author) {
  // The stream header, whose field at 24 is set to one section, is followed by a zero format id
  // and the section's offset 48.
  std::vector<uint8_t> s(28, 0);
  PutLe32(s, 24, 1);
  s.resize(48, 0);
  PutLe32(s, 28 + 16, 48);  // the section
  std::vector<uint8_t> sec(8, 0);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> values;
  std::vector<uint8_t> author;
  // Type 30 with a count of 6: "Alice" and its terminating zero byte.
  AddLe32(author, 30);
  AddLe32(author, 6);
  AddBytes(author, std::string("Alice", 6));
  values.push_back({4, author});
  std::vector<uint8_t> last;
  if (wide_last_author) {
    // Type 31 with a count of 4 UTF-16 units: "Bob" and its terminating zero.
    AddLe32(last, 31);
    AddLe32(last, 4);
    for (char16_t c : std::u16string(u"Bob", 4)) AddLe16(last, c);
  } else {
    AddLe32(last, 30);
    AddLe32(last, 0);  // a count outside 1-255 ends the section
  }
  values.push_back({8, last});
  std::vector<uint8_t> modified;
  AddLe32(modified, 64);
  AddLe32(modified, 0x8C27'4000u);  // 2021-06-01 08:00:00 UTC as a file time
  AddLe32(modified, 0x01D7'56BCu);
  values.push_back({13, modified});
  // The section starts with its size and property count, then an id and offset pair per value,
  // with offsets counted from the section's start.
  PutLe32(sec, 4, static_cast<uint32_t>(values.size()));
  // Worked offsets: 8 + 3 * 8 puts the author at 32; its 14 bytes put the last author at 46, and
  // the wide 16-byte last author puts the time at 62.
  size_t at = 8 + values.size() * 8;
  for (auto& [id, bytes] : values) {
    AddLe32(sec, id);
    AddLe32(sec, static_cast<uint32_t>(at));
    at += bytes.size();
  }
  for (auto& [id, bytes] : values) sec.insert(sec.end(), bytes.begin(), bytes.end());
  // The size is written last, once every value has been appended.
  PutLe32(sec, 0, static_cast<uint32_t>(sec.size()));
  s.insert(s.end(), sec.begin(), sec.end());
  return s;
}

TEST_F(DocumentText, SummaryPropertiesAndTheirBounds) {
  const DocumentProperties props = ReadSummaryProperties(
      BuildCompoundFile({{u"\x05SummaryInformation", SummaryStream(true)}}), kCodePage);
  EXPECT_EQ(props.author, u"Alice");
  EXPECT_EQ(props.last_author, u"Bob");
  EXPECT_EQ(props.modified.substr(0, 8), u"2021-06-");
  // No creation time is stored, so created stays empty.
  EXPECT_EQ(props.created, u"");

  const DocumentProperties stopped = ReadSummaryProperties(
      BuildCompoundFile({{u"\x05SummaryInformation", SummaryStream(false)}}), kCodePage);
  EXPECT_EQ(stopped.author, u"Alice");
  // The zero-count string cuts the section short, so the time after it is never read either.
  EXPECT_EQ(stopped.last_author, u"");
  EXPECT_EQ(stopped.modified, u"") << "the bad string ended its section";

  // The document-summary stream listed first also contains the name, and decides.
  const DocumentProperties none =
      ReadSummaryProperties(BuildCompoundFile({{u"\x05"
                                                u"DocumentSummaryInformation",
                                                std::vector<uint8_t>(100, 0)},
                                               {u"\x05SummaryInformation", SummaryStream(true)}}),
                            kCodePage);
  EXPECT_EQ(none.author, u"");
}

// ---- Archives -------------------------------------------------------------------------------

TEST_F(DocumentText, ZipStructureWalk) {
  const std::vector<uint8_t> docx = Fixture("report.docx");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expected;
  };
  // 4,096 bytes of one repeated letter that never form a zip signature.
  std::vector<uint8_t> garbage(4096, 0x41);
  std::vector<uint8_t> far = docx;
  PutLe32(far, 18, 0x7FFFFFFF);  // the first entry's data runs far past the end
  // A cut inside the central directory reads as incomplete, while a cut inside the 22-byte end
  // record leaves no end record and reads as invalid.
  const Case cases[] = {
      {"empty", {}, kZipInvalid},
      {"short", std::vector<uint8_t>(docx.begin(), docx.begin() + 300), kZipIncomplete},
      {"whole", docx, kZipComplete},
      {"cut in the central directory", std::vector<uint8_t>(docx.begin(), docx.end() - 100),
       kZipIncomplete},
      {"cut in the end record", std::vector<uint8_t>(docx.begin(), docx.end() - 10), kZipInvalid},
      {"not a zip", garbage, kZipInvalid},
      {"far past", far, kZipInvalid},
      {"data descriptors", Fixture("streamed.zip"), kZipComplete},
      {"zip64", Fixture("zip64.zip"), kZipComplete},
      {"plain", Fixture("plain.zip"), kZipComplete},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckZipStructure(c.bytes), c.expected) << c.what;
}

TEST_F(DocumentText, ZipListingsOfPlainStreamedAndZip64Archives) {
  // Each listing begins with the ZipDetail text as a heading line.
  const std::u16string title = GetText(u"ZipDetail") + u"\r\n";
  for (const char* file : {"plain.zip", "streamed.zip"}) {
    SCOPED_TRACE(file);
    const auto text = ExtractDocumentText(kZipCode, Fixture(file), kCodePage);
    ASSERT_TRUE(text);
    // The folder entry (no size) is left out; ratios keep the date column aligned.
    EXPECT_EQ(*text, title + u"1%      2022-03-04 05:06   notes.txt\r\n" +
                         u"100%    2022-03-04 05:06   photos/data.bin\r\n");
  }
  const auto text64 = ListZipEntries(Fixture("zip64.zip"), kCodePage);
  ASSERT_TRUE(text64);
  EXPECT_EQ(*text64, title + u"1%      2022-03-04 05:06   big/sample.txt\r\n" +
                         u"100%    2022-03-04 05:06   big/data.bin\r\n");
  EXPECT_EQ(FirstZipEntryName(Fixture("plain.zip"), kCodePage), u"notes.txt");

  // Truncated and corrupt archives give no listing.
  const std::vector<uint8_t> plain = Fixture("plain.zip");
  // Removing 30 bytes takes the whole 22-byte end record and part of the central directory with
  // it.
  EXPECT_EQ(ListZipEntries(std::vector<uint8_t>(plain.begin(), plain.end() - 30), kCodePage),
            std::nullopt);
  EXPECT_EQ(ListZipEntries(std::vector<uint8_t>(2048, 0x50), kCodePage), std::nullopt);
}

// A RAR 4 archive: marker, archive header, the given file headers, end block.
struct RarFile {
  std::string name;
  uint32_t packed;
  uint32_t unpacked;
};

std::vector<uint8_t> Rar(const std::vector<RarFile>& files) {
  // The header is a 7-byte marker, then a 13-byte archive header.
  std::vector<uint8_t> b;
  AddBytes(b, std::string("Rar!\x1A\x07\x00", 7));
  AddBytes(b, std::string("\x90\xCF\x73\x00\x00\x0D\x00\x00\x00\x00\x00\x00\x00", 13));
  for (const RarFile& f : files) {
    const size_t at = b.size();
    AddLe16(b, 0);
    b.push_back(0x74);
    AddLe16(b, 0x8000);
    // The header size counts 32 fixed bytes plus the name, so "notes.txt" gives a 41-byte header.
    AddLe16(b, static_cast<uint16_t>(32 + f.name.size()));
    AddLe32(b, f.packed);
    AddLe32(b, f.unpacked);
    b.push_back(2);
    AddLe32(b, 0);
    AddLe16(b, (5 << 11) | (6 << 5));                 // 05:06
    AddLe16(b, ((2022 - 1980) << 9) | (3 << 5) | 4);  // 2022-03-04
    b.push_back(29);
    b.push_back(0x30);
    AddLe16(b, static_cast<uint16_t>(f.name.size()));
    AddLe32(b, 0x20);
    AddBytes(b, f.name);
    // The packed data follows the header as filler bytes, so the next header sits packed bytes
    // further on.
    b.resize(b.size() + f.packed, 0x33);
    (void)at;
  }
  AddBytes(b, std::string("\xC4\x3D\x7B\x00\x40\x07\x00", 7));
  // Short archives are padded with zeros to at least 1,024 bytes.
  b.resize(std::max<size_t>(b.size(), 1024), 0);
  return b;
}

TEST_F(DocumentText, RarListingAndItsEndings) {
  const std::u16string title = GetText(u"ZipDetail") + u"\r\n";
  const std::vector<uint8_t> rar = Rar(
      {{"notes.txt", 40, 2800}, {"photos", 0, 0}, {"tiny.bin", 1, 1000}, {"data.bin", 1500, 1500}});
  // Ratios are packed over unpacked as whole percents: 40 of 2,800 shows 1%, 1 of 1,000 shows 0%,
  // and "photos" with no size is left out.
  EXPECT_EQ(ExtractDocumentText(kRarCode, rar, kCodePage),
            title + u"1%      2022-03-04 05:06   notes.txt\r\n" +
                u"0%      2022-03-04 05:06   tiny.bin\r\n" +
                u"100%    2022-03-04 05:06   data.bin\r\n");
  EXPECT_EQ(FirstRarEntryName(rar, kCodePage), u"notes.txt");

  // A header size of 0 (or any below 7) ends the walk instead of standing still.
  std::vector<uint8_t> zero = rar;
  // Offset 7 + 5 is the archive header's size field, just past its CRC, type and flags.
  test::PutLe16(zero, 7 + 5, 0);
  EXPECT_EQ(ListRarEntries(zero, kCodePage), title);
  // A file header or name running past the data ends the walk without listing it.
  const std::vector<uint8_t> cut(rar.begin(), rar.begin() + 7 + 13 + 30);
  EXPECT_EQ(ListRarEntries(cut, kCodePage), title);
  std::vector<uint8_t> long_name = rar;
  // Offset 26 of the first file header is its name length, set to 200 while the header holds a
  // 9-byte name.
  test::PutLe16(long_name, 7 + 13 + 26, 200);
  EXPECT_EQ(ListRarEntries(long_name, kCodePage), title);
  // Zeros with no marker give only the heading.
  EXPECT_EQ(ListRarEntries(std::vector<uint8_t>(1024, 0), kCodePage), title);
}

TEST_F(DocumentText, CorpusRarSampleIsListed) {
  SALVOR_REQUIRE_CORPUS();
  const auto path = *test::CorpusDir() / "samples" / "fixture.rar";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no RAR sample in the corpus";
  // The whole sample is read into memory, and a short read fails the test.
  std::vector<uint8_t> bytes(std::filesystem::file_size(path));
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_TRUE(in);
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), in), bytes.size());
  std::fclose(in);
  const std::u16string text = ListRarEntries(bytes, kCodePage);
  // More than the heading and its CR LF means at least one entry line was listed.
  EXPECT_GT(text.size(), GetText(u"ZipDetail").size() + 2) << "at least one entry is listed";
  EXPECT_NE(FirstRarEntryName(bytes, kCodePage), u"");
}

// ---- Naming through the size rules ------------------------------------------------------------

std::u16string CarvedNameOf(const std::vector<uint8_t>& file, uint32_t signature_code) {
  // The file is copied into a block rounded up to whole 512-byte sectors with 64 zero sectors
  // after it, so the size rule has room to read past the file's end.
  constexpr uint64_t kLba = 0x2000;
  std::vector<uint8_t> block((file.size() + 511) / 512 * 512 + 64 * 512, 0);
  std::copy(file.begin(), file.end(), block.begin());
  CarvedHit hit;
  hit.type_code = signature_code;
  hit.lba = kLba;
  EXPECT_EQ(RunSizeRule(hit, HitData{block.data(), block.size(), kLba}), kHitSized);
  // The annotation may be of another type, in which case the cast gives null and that null is
  // passed on to the naming.
  const auto* note = dynamic_cast<const FileAnnotation*>(hit.annotation.get());
  // A name that cannot be made becomes empty, which then fails the comparison.
  return MakeCarvedName(hit.type_code, hit.lba, note).value_or(u"");
}

// Each name ends with the hit's sector 0x2000 in hex, and the RAR name keeps only "notes.txt" from
// the entry "dir/notes.txt".
TEST_F(DocumentText, CarvedDocumentsAndArchivesAreNamedFromTheirContent) {
  EXPECT_EQ(Utf8(CarvedNameOf(Fixture("report.doc"), 36)),
            "Bob Editor__2021-06-01__Quarterly report__North__2000.doc");
  EXPECT_EQ(Utf8(CarvedNameOf(Fixture("report.docx"), 61)),
            "Bob Editor__2021-06-01__Quarterly reportNorth__2000.docx");
  EXPECT_EQ(Utf8(CarvedNameOf(Fixture("book.xls"), 36)),
            "Bob Editor__2021-06-01__Sheet1 _ Sheet2 _ Name__2000.xls");
  EXPECT_EQ(Utf8(CarvedNameOf(Fixture("slides.pptx"), 61)),
            "Bob Editor__2021-06-01__Harbour survey__2000.pptx");
  EXPECT_EQ(Utf8(CarvedNameOf(Fixture("plain.zip"), 61)), "notes.txt__2000.zip");
  EXPECT_EQ(Utf8(CarvedNameOf(Rar({{"dir/notes.txt", 40, 2800}}), 62)), "notes.txt__2000.rar");
}

}  // namespace
}  // namespace salvor

/*
 * Tests the file-type catalogue: a table of type rows indexed by code, category rows listing those
 * codes, and lookups by name, code, photo or video set and size minimum. The fixture builds the
 * shared process-wide catalogue once, before its first test, and every free lookup then reads it.
 * The text-table tests instead build private Catalogue objects from a supplied key-to-text
 * function, so they can see which display texts are fetched. The last test runs in a child
 * process, where nothing has been built yet, to check that lookups answer "unknown" until the
 * build and that concurrent builds all end with one catalogue.
 */
#include "carving/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace salvor {
namespace {

// Splits at every ';' and keeps empty pieces, so "doc;wps" gives {"doc", "wps"} and an empty list
// gives {""}. On the last piece `semi` is npos, and substr clamps the oversized length to the rest
// of the string.
std::vector<std::u16string> SplitList(const std::u16string& list) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = list.find(u';', start);
    parts.push_back(list.substr(start, semi - start));
    if (semi == std::u16string::npos) return parts;
    start = semi + 1;
  }
}

// Folds only ASCII a to z by subtracting 32. Full-width and other letters are left as they are,
// matching the lookup's case rule checked in the TypeCodeFromName cases.
std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c -= u'a' - u'A';
  return text;
}

// Counts every code from the Word folder code to the PowerPoint folder code, inclusive, as a
// group-folder row.
bool IsGroupFolder(std::uint32_t code) {
  return code >= kTypeWordFolder && code <= kTypePptFolder;
}

// A small text table that answers every key with a recognisable text.
std::u16string FakeText(std::u16string_view key) {
  // Wrapping the key, so "Photo" becomes "<Photo>", lets the text-table tests read back which key
  // was asked for each text.
  return u"<" + std::u16string(key) + u">";
}

// catalogue() dereferences CurrentCatalogue() without a null check, so it relies on SetUpTestSuite
// having built the shared catalogue first.
class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildCatalogue(); }
  const Catalogue& catalogue() { return *CurrentCatalogue(); }
};

// Walks every slot by index, so each real row's type_code must equal its index. Placeholder slots
// must carry category 0, extension "XXX" and an empty list.
TEST_F(CatalogueTest, RowsHaveUniqueCodesInTheFileTypeRange) {
  const auto& types = catalogue().Types();
  // The table holds kTypeEntryCount slots, placeholders included.
  ASSERT_EQ(types.size(), kTypeEntryCount);
  std::set<std::uint32_t> rows;
  for (std::uint32_t code = 0; code < types.size(); ++code) {
    const FileTypeEntry& entry = types[code];
    EXPECT_EQ(entry.word, 0u);
    EXPECT_EQ(entry.flag, 1u);
    if (entry.IsPlaceholder()) {
      EXPECT_EQ(entry.category, 0u) << code;
      EXPECT_EQ(entry.extension, u"XXX") << code;
      EXPECT_TRUE(entry.extension_list.empty()) << code;
      continue;
    }
    EXPECT_EQ(entry.type_code, code);
    EXPECT_GE(code, kFirstFileType);
    EXPECT_LE(code, kLastFileType);
    EXPECT_GE(entry.category, kCategoryDocument) << code;
    EXPECT_LE(entry.category, kCategoryOther) << code;
    EXPECT_TRUE(rows.insert(code).second) << code;
  }
  EXPECT_EQ(rows.size(), 130u);
  // The gaps inside the file-type range, the unrecognised RIFF form among them.
  for (std::uint32_t code : {115u, kUnknownRiffType, 150u, 160u, 176u})
    EXPECT_TRUE(types[code].IsPlaceholder()) << code;
}

TEST_F(CatalogueTest, CategoriesHoldExactlyTheirRowsInOrder) {
  const auto& categories = catalogue().Categories();
  const auto& types = catalogue().Types();
  ASSERT_EQ(categories.size(), kCategoryCount);
  std::size_t listed = 0;
  std::set<std::uint32_t> seen;
  for (std::uint32_t id = 0; id < categories.size(); ++id) {
    const FileCategory& category = categories[id];
    EXPECT_EQ(category.flag, 1u);
    // Slots below kCategoryDocument are unused: id 0, name "XXX", no codes.
    if (id < kCategoryDocument) {
      EXPECT_EQ(category.id, 0u);
      EXPECT_EQ(category.name, u"XXX");
      EXPECT_TRUE(category.type_codes.empty());
      continue;
    }
    EXPECT_EQ(category.id, id);
    std::set<std::uint32_t> unique(category.type_codes.begin(), category.type_codes.end());
    EXPECT_EQ(unique.size(), category.type_codes.size()) << "duplicate in category " << id;
    for (std::uint32_t code : category.type_codes) {
      ASSERT_LT(code, types.size());
      EXPECT_FALSE(types[code].IsPlaceholder()) << code;
      // html is listed under Document and Other but belongs to Other.
      EXPECT_EQ(types[code].category, code == 79 ? kCategoryOther : id) << code;
      seen.insert(code);
    }
    listed += category.type_codes.size();
  }
  EXPECT_EQ(listed, 131u);  // 130 rows, html twice
  EXPECT_EQ(seen.size(), 130u);
  const auto& docs = categories[kCategoryDocument].type_codes;
  const auto& other = categories[kCategoryOther].type_codes;
  EXPECT_NE(std::find(docs.begin(), docs.end(), 79u), docs.end());
  EXPECT_NE(std::find(other.begin(), other.end(), 79u), other.end());
  // Rows keep the order they were added in, not code order.
  EXPECT_EQ(docs.front(), 37u);
  EXPECT_EQ(categories[kCategoryPhoto].type_codes.back(), kTypeCameraPhoto);
}

// The photo and video sets must equal their category lists, in the order rows were added. The loop
// over 0 to 255 then checks that IsPhotoType and IsVideoType agree with set membership for every
// byte-sized code, placeholders and structure codes included.
TEST_F(CatalogueTest, PhotoAndVideoSetsFollowTheirCategoriesInRowOrder) {
  const std::vector<std::uint32_t> photos = {46,  51, 49, 52,  50, 144, 103, 104,
                                             101, 92, 98, 102, 99, 100, 175};
  const std::vector<std::uint32_t> videos = {73, 82,  72,  71,  67,  66,  68,  86,  64,
                                             88, 143, 109, 108, 114, 113, 112, 111, 110};
  EXPECT_EQ(PhotoTypes(), photos);
  EXPECT_EQ(VideoTypes(), videos);
  EXPECT_EQ(catalogue().Categories()[kCategoryPhoto].type_codes, photos);
  EXPECT_EQ(catalogue().Categories()[kCategoryVideo].type_codes, videos);
  for (std::uint32_t code = 0; code < 256; ++code) {
    const bool photo = std::find(photos.begin(), photos.end(), code) != photos.end();
    const bool video = std::find(videos.begin(), videos.end(), code) != videos.end();
    EXPECT_EQ(IsPhotoType(code), photo) << code;
    EXPECT_EQ(IsVideoType(code), video) << code;
  }
}

// Skips placeholders and the three folder rows, whose extension is a display text from the text
// table rather than a file extension. Each other row's primary extension, in lower or upper case,
// must map back to its own code.
TEST_F(CatalogueTest, EveryRowIsFoundByItsOwnExtensionInEitherCase) {
  for (const FileTypeEntry& entry : TypeList(false)) {
    if (entry.IsPlaceholder() || IsGroupFolder(entry.type_code)) continue;
    EXPECT_EQ(TypeCodeFromName(u"name." + entry.extension), entry.type_code)
        << Utf16ToUtf8(entry.extension);
    EXPECT_EQ(TypeCodeFromName(u"NAME." + Upper(entry.extension)), entry.type_code)
        << Utf16ToUtf8(entry.extension);
    // The list starts with the primary extension.
    EXPECT_EQ(SplitList(entry.extension_list).front(), entry.extension);
  }
}

// An extension from a row's list may resolve to nothing, as "wps" from the Word folder's "doc;wps"
// does. It may also resolve to a different row, but only to one that lists it too.
TEST_F(CatalogueTest, ListedExtensionsResolveToNoneOrATypeListingThem) {
  const auto& types = catalogue().Types();
  for (const FileTypeEntry& entry : TypeList(false)) {
    if (entry.IsPlaceholder()) continue;
    for (const std::u16string& extension : SplitList(entry.extension_list)) {
      ASSERT_FALSE(extension.empty()) << entry.type_code;
      const std::uint32_t code = TypeCodeFromName(u"f." + extension);
      if (code == kTypeNone) continue;
      ASSERT_LE(code, kLastFileType);
      const auto list = SplitList(types[code].extension_list);
      EXPECT_NE(std::find(list.begin(), list.end(), extension), list.end())
          << Utf16ToUtf8(extension) << " -> " << code;
    }
  }
}

struct NameCase {
  const char16_t* name;
  std::uint32_t code;
};

// Only the text after the last dot counts, that dot must not be the first character, and only
// primary extensions of equal length match, with ASCII case folded. For example, in "..jpg" the
// last dot is at index 1, so "jpg" gives 46.
TEST_F(CatalogueTest, TypeCodeFromName) {
  const NameCase cases[] = {
      {u"photo.jpg", 46},
      {u"photo.JPG", 46},
      {u"Photo.JpG", 46},
      {u"a.tar.gz", kTypeNone},  // only the text after the last dot counts
      {u"backup.tar", 140},
      {u".jpg", kTypeNone},  // the only dot is the first character
      {u".hidden.jpg", 46},
      {u"..jpg", 46},
      {u"jpg", kTypeNone},  // no dot
      {u"", kTypeNone},
      {u"page.html", 79},
      {u"letter.wps", kTypeNone},  // lists are not consulted
      {u"clip.m2ts", kTypeNone},
      {u"clip.m2t", 143},
      {u"a.jpgx", kTypeNone},  // same length required
      {u"a.jp", kTypeNone},
      {u"a.ｊｐｇ", kTypeNone},  // only ASCII letters fold
      {u"a.xxx", kTypeNone},     // placeholders are no type
      {u"a.XXX", kTypeNone},
      {u"a.", kTypeNone},  // no extension
      {u"sketch.ai", 83},
      {u"x.7Z", 60},
      {u"x.相机照片", kTypeCameraPhoto},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(TypeCodeFromName(c.name), c.code) << Utf16ToUtf8(c.name);
}

// The upper-case "HTML" still finds 79, while the stored extension stays lower-case.
TEST_F(CatalogueTest, HtmlBelongsToOtherAndIsListedTwice) {
  const std::uint32_t code = TypeCodeFromName(u"index.HTML");
  ASSERT_EQ(code, 79u);
  EXPECT_EQ(catalogue().Types()[code].category, kCategoryOther);
  EXPECT_EQ(catalogue().Types()[code].extension, u"html");
}

// TypeExtension answers "***" for placeholder slots up to 176 and nothing from 177 on. TypeName
// answers "***" for unnamed slots up to 232 and an empty text for any code past the table.
TEST_F(CatalogueTest, TypeExtensionAndTypeName) {
  EXPECT_EQ(TypeExtension(46), u"jpg");
  EXPECT_EQ(TypeExtension(kUnknownRiffType), u"***");
  EXPECT_EQ(TypeExtension(0), u"***");
  EXPECT_EQ(TypeExtension(176), u"***");
  EXPECT_EQ(TypeExtension(177), std::nullopt);
  EXPECT_EQ(TypeExtension(kTypeNone), std::nullopt);

  const std::map<std::uint32_t, std::u16string> names = {
      {0, u"***"},
      {35, u"***"},
      {46, u"jpg"},
      {139, u"sldprt"},
      {kUnknownRiffType, u"***"},
      {177, u"***"},
      {220, u"***"},
      {kStructMbr, u"MBR"},
      {kStructEbr, u"EBR"},
      {kStructNtfsBoot, u"NTFS DBR"},
      {kStructFileRecord, u"FILE RECORD"},
      {kStructIndexRecord, u"DIR ENTRY"},
      {kStructFat16Boot, u"FAT16 DBR"},
      {kStructFat32Boot, u"FAT32 DBR"},
      {kStructFat32Table, u"FAT32 FAT Table"},
      {kStructFatDirSector, u"***"},
      {kStructExfatBoot, u"EXFAT DBR"},
      {kStructExfatDirEntry, u"Exfat dir entry"},
      {232, u"***"},
      {233, u""},  // beyond the table
      {kTypeNone, u""},
      {100000, u""},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(TypeName(code), name) << code;

  // Every row's extension is its name; everything else in the file range is unnamed.
  for (const FileTypeEntry& entry : TypeList(true)) {
    if (!entry.IsPlaceholder()) {
      EXPECT_EQ(TypeName(entry.type_code), entry.extension);
    }
  }
}

TEST_F(CatalogueTest, ListsCopyTheRealOrAllEntries) {
  // The seven real categories run from Document to Other. The `true` form adds the unused slots
  // and so gives kCategoryCount.
  const auto real = CategoryList(false);
  ASSERT_EQ(real.size(), 7u);
  EXPECT_EQ(real.front().id, kCategoryDocument);
  EXPECT_EQ(real.back().id, kCategoryOther);
  EXPECT_EQ(CategoryList(true).size(), kCategoryCount);

  auto types = TypeList(false);
  // The file-type range copy includes its placeholder gaps, so its size is the width of the range,
  // and it starts at doc (36).
  ASSERT_EQ(types.size(), kLastFileType - kFirstFileType + 1);
  EXPECT_EQ(types.front().type_code, 36u);  // doc
  EXPECT_EQ(TypeList(true).size(), kTypeEntryCount);

  // A caller's edits stay in its copy.
  types.front().extension = u"edited";
  EXPECT_EQ(TypeList(false).front().extension, u"doc");
}

// Two minimums appear: 524288 bytes for codes 36, 87 and 90, and 4096 for 37, 46 and 146. Other
// codes, such as png (44), pdf (40) and wav (147), have none.
TEST_F(CatalogueTest, IndexedFileMinimum) {
  const std::map<std::uint32_t, std::optional<std::uint32_t>> cases = {
      {36, 524288},
      {87, 524288},
      {90, 524288},
      {37, 4096},
      {46, 4096},
      {146, 4096},
      {44, std::nullopt},
      {40, std::nullopt},
      {147, std::nullopt},
      {0, std::nullopt},
      {kTypeNone, std::nullopt},
  };
  for (const auto& [code, minimum] : cases) EXPECT_EQ(IndexedFileMinimum(code), minimum) << code;

  // Only real file types have a minimum.
  const auto& types = catalogue().Types();
  // Any byte-sized code with a minimum must index a real row, not a placeholder or a code past the
  // table.
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (!IndexedFileMinimum(code)) continue;
    ASSERT_LT(code, types.size());
    EXPECT_FALSE(types[code].IsPlaceholder()) << code;
  }
}

// Exactly 15 codes in 0 to 255 are content-checked, each a real row; jpg and html are among them,
// and 37 is not.
TEST_F(CatalogueTest, ContentCheckedTypesAreRealTypes) {
  const auto& types = catalogue().Types();
  int count = 0;
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (!IsContentCheckedType(code)) continue;
    ++count;
    ASSERT_LT(code, types.size());
    EXPECT_FALSE(types[code].IsPlaceholder()) << code;
  }
  EXPECT_EQ(count, 15);
  EXPECT_TRUE(IsContentCheckedType(46));
  EXPECT_TRUE(IsContentCheckedType(79));
  EXPECT_FALSE(IsContentCheckedType(37));
}

// The display texts come from the text table when the catalogue is built.
TEST(CatalogueTextTest, DisplayTextsComeFromTheTextTable) {
  // With FakeText, each real row's description is fetched with key "TypeDesc" plus its decimal
  // code, so 37 gives "<TypeDesc37>". The three folder rows fetch their extension (WordDoc,
  // ExcelDoc, PptDoc), while their list "doc;wps" is fixed data.
  const Catalogue catalogue(FakeText);
  const auto& categories = catalogue.Categories();
  EXPECT_EQ(categories[kCategoryDocument].name, u"<Document>");
  EXPECT_EQ(categories[kCategoryPhoto].name, u"<Photo>");
  EXPECT_EQ(categories[kCategoryZipFile].name, u"<ZipFile>");
  EXPECT_EQ(categories[kCategoryOther].name, u"<Other>");
  EXPECT_EQ(categories[0].name, u"XXX");

  const auto& types = catalogue.Types();
  EXPECT_EQ(types[37].description, u"<TypeDesc37>");
  EXPECT_EQ(types[173].description, u"<TypeDesc173>");
  EXPECT_EQ(types[kTypeWordFolder].extension, u"<WordDoc>");
  EXPECT_EQ(types[kTypeExcelFolder].extension, u"<ExcelDoc>");
  EXPECT_EQ(types[kTypePptFolder].extension, u"<PptDoc>");
  EXPECT_EQ(types[kTypeWordFolder].extension_list, u"doc;wps");
  EXPECT_EQ(catalogue.TypeName(kTypeWordFolder), u"<WordDoc>");
  EXPECT_EQ(types[kUnknownRiffType].description, u"");  // placeholders ask for nothing
  for (const FileTypeEntry& entry : types) {
    if (!entry.IsPlaceholder()) {
      EXPECT_EQ(entry.description,
                u"<TypeDesc" + Utf8ToUtf16(std::to_string(entry.type_code)) + u">");
    }
  }
}

TEST(CatalogueTextTest, EmptyTextTableLeavesOnlyDisplayTextsEmpty) {
  // An empty text table blanks category names and folder extensions only. Lookups built from fixed
  // data, such as "docx", zip's extension and the video set, keep working.
  const Catalogue catalogue([](std::u16string_view) { return std::u16string(); });
  for (const FileCategory& category : catalogue.CategoryList(false))
    EXPECT_TRUE(category.name.empty()) << category.id;
  for (std::uint32_t code : {kTypeWordFolder, kTypeExcelFolder, kTypePptFolder}) {
    EXPECT_TRUE(catalogue.Types()[code].extension.empty());
    EXPECT_TRUE(catalogue.TypeName(code).empty());
  }
  // An empty display text is no extension: a trailing dot does not find the folders.
  EXPECT_EQ(catalogue.TypeCodeFromName(u"report."), kTypeNone);
  EXPECT_EQ(catalogue.TypeCodeFromName(u"report.docx"), 37u);
  EXPECT_EQ(catalogue.TypeExtension(61), u"zip");
  EXPECT_TRUE(catalogue.IsVideoType(88));
}

// Lookups made before the catalogue exists answer "unknown"; the first build may race with
// other builders and readers. Run in a fresh process so that nothing has built it yet.
TEST(CatalogueProcessTest, BuildsOnceAndAnswersUnknownBeforehand) {
  // The "threadsafe" style re-executes the test binary for the child. The child therefore starts
  // with no catalogue, even though the fixture built one earlier in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The result travels as the exit code: 0 only if every lookup first answered unknown, all eight
  // racing builders then saw "clip.MP4" give 72, and a later build kept the same catalogue
  // pointer.
  EXPECT_EXIT(
      {
        bool ok = CurrentCatalogue() == nullptr && TypeCodeFromName(u"a.jpg") == kTypeNone &&
                  !TypeExtension(46) && TypeName(221).empty() && !IsPhotoType(46) &&
                  TypeList(true).empty() && CategoryList(true).empty();
        std::vector<std::thread> threads;
        std::vector<int> results(8, -1);
        for (int i = 0; i < 8; ++i) {
          // Each thread writes only its own slot of `results`, and the slots are read only after
          // every join.
          threads.emplace_back([&results, i] {
            BuildCatalogue();
            results[i] = static_cast<int>(TypeCodeFromName(u"clip.MP4"));
          });
        }
        for (auto& t : threads) t.join();
        const Catalogue* first = CurrentCatalogue();
        BuildCatalogue();
        ok = ok && first != nullptr && CurrentCatalogue() == first;
        for (int r : results) ok = ok && r == 72;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace salvor

// The classification views over the result set, the file filter and the listing order.
#include "results/views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/packed_time.h"
#include "carving/catalogue.h"
#include "results/file_filter.h"
#include "results/listing_order.h"
#include "results/result_set.h"
#include "support/test_support.h"

namespace salvor {
namespace {

void InstallEnglishTexts() {
  InstallProcessTables(test::EnglishTables());
  BuildCatalogue();
}

FileNode Node(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
              uint64_t size = 0, uint8_t type = 46, uint32_t created = 0, uint32_t modified = 0) {
  FileNode node;
  node.number = number;
  node.parent = parent;
  node.name = std::move(name);
  node.SetKind(kind);
  node.size = size;
  node.type_code = type;
  node.created = created;
  node.modified = modified;
  return node;
}

// A raw packed time, so that dates no calendar has (February 30) can be written.
uint32_t Packed(uint32_t year, uint32_t month, uint32_t day) {
  return ((year - 1980) << 26) | (month << 22) | (day << 17) | (10u << 12);
}

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallEnglishTexts();
    views_ = std::make_shared<ClassificationViews>();
    results_.SetViews(views_);
    results_.Reset(true);
  }

  uint32_t AddPartition(std::vector<FileNode> files) {
    PartInfo part;
    part.fs_type = FsType::Ntfs;
    NodeTable& table = TableOf(part);
    table.CreateRootAndLost();
    for (FileNode& file : files) table.AddNode(std::move(file), true, FsType::Carved);
    return results_.AddPartition(std::move(part), false).value_or(0);
  }

  // The files of a view folder, as (slot, number).
  std::vector<NodeRef> FilesIn(uint32_t view, uint32_t folder) {
    std::vector<NodeRef> out;
    for (uint32_t c : views_->ChildrenOf(view, folder))
      if (auto target = views_->Target(view, c); target && target->slot_ref >= 4)
        out.push_back(*target);
    return out;
  }

  std::shared_ptr<ClassificationViews> views_;
  ResultSet results_;
};

// The files are numbered 6 to 12 under parent 5. Only old.txt's creation date lands in a day
// folder. none.txt has a zero creation date. bad.txt has month 13 and day 0. The four files dated
// 2040 to 2043 fall outside what DayFolderOf accepts, so none of them may appear in a view.
TEST_F(ViewsTest, DateViewsTakeOnlyDatesTheirFoldersHoldAndNoFileGetsAFolderTotal) {
  std::vector<FileNode> files = {
      Node(6, 5, u"old.txt", NodeKind::File, 1000, 46, Packed(2015, 2, 30), Packed(2015, 2, 30)),
      Node(7, 5, u"none.txt", NodeKind::File, 2000, 46, 0, Packed(2020, 1, 1)),
      Node(8, 5, u"bad.txt", NodeKind::File, 3000, 46, Packed(2020, 13, 1), Packed(2020, 1, 0)),
  };
  // Files dated 2040-2043 beside them: their day numbers would fall among the files.
  for (uint32_t y = 2040; y <= 2043; ++y)
    files.push_back(Node(9 + (y - 2040), 5, u"future.txt", NodeKind::File, 4000 + y, 46,
                         Packed(y, 1, 1), Packed(y, 12, 31)));
  // The first added partition takes slot 4, because FilesIn and the views count only slots from 4
  // up.
  const uint32_t slot = AddPartition(files);
  ASSERT_EQ(slot, 4u);

  // 2015-02-30: day folder 15,840 below month 2,461 and year 2015.
  EXPECT_EQ(DayFolderOf(Packed(2015, 2, 30)), 15840u);
  // Parent ids run day folder, then month folder, then year folder, with the year folder's id
  // equal to the year itself.
  EXPECT_EQ(views_->Parent(1, 15840), 2461u);
  EXPECT_EQ(views_->Parent(1, 2461), 2015u);
  EXPECT_EQ(FilesIn(1, 15840), std::vector<NodeRef>{NodeRef::Slot(4, 6)});
  // Each of these dates must give no day folder: the far years, month 13, day 0 and the zero time.
  for (uint32_t when :
       {Packed(2040, 1, 1), Packed(2043, 12, 31), Packed(2020, 13, 1), Packed(2020, 1, 0), 0u})
    EXPECT_FALSE(DayFolderOf(when)) << when;

  // Created view: only old.txt; modified view: old.txt and none.txt.
  EXPECT_EQ(views_->FileTotal(1), 1u);
  // The modified view counts old.txt and none.txt. bad.txt's modified date has day 0, so it goes
  // in no folder.
  EXPECT_EQ(views_->FileTotal(2), 2u);
  // No file of the partition changed size, and the folders carry the totals.
  auto slot_part = results_.Slot(4);
  // The future files keep their sizes, 6040 to 6043. Folder totals are kept on the view folders,
  // and adding them must not write into the partition's file nodes.
  for (uint32_t n = 9; n <= 12; ++n)
    EXPECT_EQ(slot_part->nodes->LookupNode(n)->size, 4000u + 2040 + (n - 9));
  const auto day = results_.GetNode(NodeRef::View(2, 15840));
  ASSERT_TRUE(day);
  EXPECT_EQ(day->file_count, 1u);
  EXPECT_EQ(day->size, 1000u);
  // The 2020 year folder in the modified view holds none.txt alone: one file and 2000 bytes.
  // bad.txt is left out, so the size is not 5000.
  const auto year = results_.GetNode(NodeRef::View(2, 2020));
  ASSERT_TRUE(year);
  EXPECT_EQ(year->file_count, 1u);
  EXPECT_EQ(year->size, 2000u);
}

TEST_F(ViewsTest, TypeViewJoinsWordFilesAndLeavesOutCodesOutsideTheCatalogueRange) {
  // Type codes come from the file name's extension. The test checks that both Word extensions map
  // to the one shared folder before relying on it.
  const uint32_t doc = TypeCodeFromName(u"a.doc");
  const uint32_t docx = TypeCodeFromName(u"a.docx");
  ASSERT_EQ(TypeFolderOf(static_cast<uint8_t>(doc)), kTypeWordFolder);
  ASSERT_EQ(TypeFolderOf(static_cast<uint8_t>(docx)), kTypeWordFolder);
  // The deleted .docx counts like a live file. c.zzz carries code 200, and the directory has no
  // size or type, so neither may reach the Word folder.
  AddPartition({Node(6, 5, u"a.doc", NodeKind::File, 10, static_cast<uint8_t>(doc)),
                Node(7, 5, u"b.docx", NodeKind::DeletedFile, 20, static_cast<uint8_t>(docx)),
                Node(8, 5, u"c.zzz", NodeKind::File, 30, 200), Node(9, 5, u"dir", NodeKind::Dir)});
  EXPECT_EQ(FilesIn(0, kTypeWordFolder),
            (std::vector<NodeRef>{NodeRef::Slot(4, 6), NodeRef::Slot(4, 7)}));
  EXPECT_EQ(views_->FileTotal(0), 2u);
  const auto folder = results_.GetNode(NodeRef::View(0, kTypeWordFolder));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->file_count, 2u);
  // The folder's size is the sum of its two files: 10 + 20 = 30.
  EXPECT_EQ(folder->size, 30u);
  // A second partition adds to the same folders, in slot order.
  AddPartition({Node(6, 5, u"z.doc", NodeKind::File, 5, static_cast<uint8_t>(doc))});
  EXPECT_EQ(FilesIn(0, kTypeWordFolder).back(), NodeRef::Slot(5, 6));
  EXPECT_EQ(views_->FileTotal(0), 3u);
}

TEST(FileFilterTest, KeywordsSizesDatesAndState) {
  FileFilter record = DefaultFileFilter();
  // The keyword string is split on ';', the outer spaces are trimmed and the leading '*' is
  // dropped, giving ".jpg" and "holiday".
  record.keywords = u" *.jpg;holiday ";
  ActiveFilter filter(record);
  EXPECT_EQ(filter.Keywords(), (std::vector<std::u16string>{u".jpg", u"holiday"}));

  const uint32_t day = PackTime(2020, 6, 1, 12, 0, 0);
  struct Case {
    FileNode node;
    bool match;
  } cases[] = {
      {Node(6, 5, u"HOLIDAY.JPG", NodeKind::File, 2048, 0, day, day), true},
      {Node(6, 5, u"holiday.png", NodeKind::File, 2048, 0, day, day), false},
      // Created set, modified 0: below the default minimum.
      {Node(6, 5, u"holiday.jpg", NodeKind::File, 2048, 0, day, 0), false},
      // Created 0: the dates are not tested.
      {Node(6, 5, u"holiday.jpg", NodeKind::File, 2048, 0, 0, 1), true},
      // Later than today's end.
      {Node(6, 5, u"holiday.jpg", NodeKind::File, 2048, 0, Packed(2043, 1, 1), day), false},
  };
  // The pointer difference `&c - cases` prints the failing case's index.
  for (const Case& c : cases) EXPECT_EQ(filter.Matches(c.node), c.match) << &c - cases;

  // The command line's fields.
  FileFilter open = OpenFileFilter();
  std::string error;
  // Sizes are kept in KiB: "2K" gives 2 and "1M" gives 1024.
  ASSERT_TRUE(AddFilterField(open, "size=2K-1M", error)) << error;
  // A range with nothing after ".." sets only the minimum, at midnight of that day.
  ASSERT_TRUE(AddFilterField(open, "modified=2020-06-01..", error)) << error;
  ASSERT_TRUE(AddFilterField(open, "state=deleted", error)) << error;
  EXPECT_EQ(open.size_min_kb, 2u);
  EXPECT_EQ(open.size_max_kb, 1024u);
  EXPECT_EQ(open.modified_min, PackTime(2020, 6, 1, 0, 0, 0));
  ActiveFilter cli(open);
  // This node is deleted, 4096 bytes (4 KiB) and modified on the day, so it passes all three
  // fields. The next node fails on state, and the one after fails on size (1 KiB is below 2).
  EXPECT_TRUE(cli.Matches(Node(6, 5, u"x", NodeKind::DeletedFile, 4096, 0, 0, day)));
  EXPECT_FALSE(cli.Matches(Node(6, 5, u"x", NodeKind::File, 4096, 0, 0, day)));
  EXPECT_FALSE(cli.Matches(Node(6, 5, u"x", NodeKind::DeletedFile, 1024, 0, 0, day)));
  // Each field here must be refused with an error message. They include a missing or empty value,
  // a reversed or overflowing size, an unknown unit, an unpadded date, a year before 1980,
  // trailing text, reversed dates, an unknown state and an unknown field name.
  for (const char* bad : {"size", "size=", "size=-", "size=5-2", "size=99999999999G", "size=1T",
                          "created=2020-1-1..", "created=1979-01-01..", "created=..2020-02-31x",
                          "modified=2021-01-01..2020-01-01", "state=gone", "colour=red"}) {
    FileFilter f = OpenFileFilter();
    EXPECT_FALSE(AddFilterField(f, bad, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(FileFilterTest, AMatchOnlyAmongCarvedFilesLeavesNoMatchingSlot) {
  InstallEnglishTexts();
  ResultSet results;
  FileNode carved = Node(0, 172, u"holiday.jpg", NodeKind::File, 100);
  ASSERT_NE(results.AddCarvedFile(std::move(carved)), 0u);
  PartInfo part;
  part.fs_type = FsType::Ntfs;
  TableOf(part).CreateRootAndLost();
  TableOf(part).AddNode(Node(6, 5, u"sub", NodeKind::Dir), true, FsType::Carved);
  TableOf(part).AddNode(Node(7, 6, u"work.txt", NodeKind::File, 100), true, FsType::Carved);
  ASSERT_TRUE(results.AddPartition(std::move(part), false));

  FileFilter record = OpenFileFilter();
  record.keywords = u"holiday";
  // The filter still applies when its only match is the carved file. That file is outside every
  // partition slot, so no slot is reported.
  EXPECT_TRUE(ApplyFilter(results, ActiveFilter(record)));
  EXPECT_TRUE(MatchingSlots(results).empty());

  // Keywords ignore case, so "WORK" finds work.txt in slot 4.
  record.keywords = u"WORK";
  EXPECT_TRUE(ApplyFilter(results, ActiveFilter(record)));
  EXPECT_EQ(MatchingSlots(results), std::vector<uint32_t>{4});
  auto slot = results.Slot(4);
  EXPECT_TRUE(slot->nodes->LookupNode(6)->GetFilterMatch());  // the folder holding it
}

// The name order on its own terms: directories first, then names with A-Z folded.
bool NameBefore(const FileNode& a, const FileNode& b) {
  if (a.IsDir() != b.IsDir()) return a.IsDir();
  std::u16string x = *a.name, y = *b.name;
  // Only ASCII A-Z is folded, onto a-z. Characters such as '_' keep their code, so "_x" (0x5F)
  // sorts before "a" (0x61).
  for (auto* s : {&x, &y})
    for (char16_t& c : *s)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return x < y;
}

TEST(ListingOrderTest, NameOrderCases) {
  std::vector<FileNode> nodes = {
      Node(0, 5, u"A.TXT2", NodeKind::File), Node(1, 5, u"B", NodeKind::File),
      Node(2, 5, u"a.txt", NodeKind::File), Node(3, 5, u"zdir", NodeKind::Dir),
      Node(4, 5, u"_x", NodeKind::File)};
  auto resolve = [&](uint32_t n) { return &nodes[n]; };
  std::vector<uint32_t> list = {0, 1, 2, 3, 4};
  SortListing(list, SortKey::Name, true, resolve);
  // Ascending: the directory first, then "_x", "a.txt", "A.TXT2" (the shorter name, which is also
  // a prefix, comes first) and "B".
  EXPECT_EQ(list, (std::vector<uint32_t>{3, 4, 2, 0, 1}));
  SortListing(list, SortKey::Name, false, resolve);
  // Descending reverses the whole order, the directories included, so zdir ends up last.
  EXPECT_EQ(list, (std::vector<uint32_t>{1, 0, 2, 4, 3}));
  nodes[0].size = 5;
  nodes[1].size = 1;
  SortListing(list, SortKey::Size, true, resolve);
  // Node 0 now has the largest size, 5, so it sorts last in ascending size order.
  EXPECT_EQ(list[list.size() - 1], 0u);
}

// 110,000 names mixing case and the characters that sit between the two letter ranges:
// the order must be a strict weak ordering, so std::sort sees consistent answers.
TEST(ListingOrderTest, ManyNamesMixingCaseAndPunctuationSortConsistently) {
  constexpr uint32_t kCount = 110'000;
  // '[', ']', '^', '_' and '`' lie between 'Z' and 'a', and '{' lies after 'z'. Their place
  // depends on which way the case is folded, so an order that mixed the two directions would give
  // std::sort contradictory answers.
  const std::u16string alphabet = u"aAbBzZ_[]^`{09.";
  // The fixed seed makes every run use the same names and the same shuffle.
  std::mt19937 gen(7);
  std::vector<FileNode> nodes;
  nodes.reserve(kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    std::u16string name;
    const size_t length = 1 + gen() % 6;
    for (size_t k = 0; k < length; ++k) name.push_back(alphabet[gen() % alphabet.size()]);
    // Every 97th node is a directory, including node 0, which the check at the end relies on.
    nodes.push_back(Node(i, 5, name, i % 97 == 0 ? NodeKind::Dir : NodeKind::File));
  }
  std::vector<uint32_t> list(kCount);
  for (uint32_t i = 0; i < kCount; ++i) list[i] = i;
  // The shuffle keeps the sort from starting out already in number order.
  std::shuffle(list.begin(), list.end(), gen);
  SortListing(list, SortKey::Name, true, [&](uint32_t n) { return &nodes[n]; });

  std::vector<uint32_t> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  // Sorting the result by number must give back 0 to kCount-1, so no index was lost or repeated.
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(sorted[i], i);  // a permutation
  // Each adjacent pair is checked only for not being inverted. Names that fold to the same text
  // may appear in either order.
  for (uint32_t i = 1; i < kCount; ++i)
    ASSERT_FALSE(NameBefore(nodes[list[i]], nodes[list[i - 1]])) << i;
  EXPECT_TRUE(nodes[list.front()].IsDir());
}

}  // namespace
}  // namespace salvor

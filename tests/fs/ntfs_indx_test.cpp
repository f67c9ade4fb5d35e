// Directory index records: their check, the live and deleted entries they name, the
// index-found list and where its files end up; and the stale names a Windows volume keeps
// in the slack of a folder's index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "carving/catalogue.h"
#include "device/sector_reader.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// Byte offset of the first entry in every record MakeIndx builds; the header field at 0x18 stores
// it relative to 0x18, so it holds 0x28.
constexpr size_t kFirst = 0x40;

// One index entry as PutEntry lays it out; the defaults give a live Win32 file entry with no
// sizes.
struct EntrySpec {
  uint32_t record = 0;
  uint32_t parent = 0;
  std::u16string name;
  // The tests use 2 for DOS-only names, which the listing passes over, and 1 for names it takes.
  uint8_t ns = 1;
  uint16_t flags = 0;
  uint64_t real = 0;
  uint64_t allocated = 0;
  uint16_t length = 0;  // 0: the name rounded up to 8
  // 0x20 marks an ordinary file; the tests give 0x10000000 to the entry that the listing reports
  // as a directory.
  uint32_t attributes = 0x20;
};

// Writes the low `width` bytes of `v` little-endian. Because it uses `at`, a field that would pass
// the buffer's end throws std::out_of_range instead of writing past it.
void Put(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

// An 82-byte fixed part plus two bytes per UTF-16 unit, rounded up to a multiple of 8: "a.txt"
// gives 82 + 10 = 92, then (92 + 7) & ~7 = 96.
uint16_t DefaultLength(const EntrySpec& e) {
  return static_cast<uint16_t>((82 + 2 * e.name.size() + 7) & ~size_t{7});
}

// Writes one entry at `pos` and returns its length.
size_t PutEntry(std::vector<uint8_t>& b, size_t pos, const EntrySpec& e) {
  // The layout: record number at 0, entry length at 8, key length at 10, flags at 12, then the key
  // from 16 on (parent, two times, allocated and real sizes, attributes, name length, namespace,
  // name). The key length 66 + 2·n is the key's fixed part, from 16 to 82, plus the name.
  const uint16_t len = e.length ? e.length : DefaultLength(e);
  Put(b, pos, e.record, 4);
  Put(b, pos + 8, len, 2);
  Put(b, pos + 10, 66 + 2 * e.name.size(), 2);
  Put(b, pos + 12, e.flags, 2);
  Put(b, pos + 16, e.parent, 4);
  Put(b, pos + 24, 0x01D0000000000000ull, 8);
  Put(b, pos + 32, 0x01D0000000000000ull, 8);
  Put(b, pos + 56, e.allocated, 8);
  Put(b, pos + 64, e.real, 8);
  Put(b, pos + 72, e.attributes, 4);
  b[pos + 80] = static_cast<uint8_t>(e.name.size());
  b[pos + 81] = e.ns;
  // Only name units whose two bytes both fit in the buffer are written, so a slack entry placed
  // near the record's end gets a cut-off name instead of throwing from Put.
  for (size_t i = 0; i < e.name.size() && pos + 83 + 2 * i < b.size(); ++i)
    Put(b, pos + 82 + 2 * i, e.name[i], 2);
  return len;
}

// An INDX record with `live` entries, an end entry, and `slack` entries at given offsets.
std::vector<uint8_t> MakeIndx(const std::vector<EntrySpec>& live,
                              const std::vector<std::pair<size_t, EntrySpec>>& slack = {}) {
  // The header: signature, an update sequence array at 0x28 with 9 slots (the sequence number plus
  // one per 512-byte sector, eight sectors), and the entries offset. The array is left zeroed
  // until Protect fills it.
  std::vector<uint8_t> b(kIndxRecordSize, 0);
  std::copy_n("INDX", 4, b.begin());
  Put(b, 4, 0x28, 2);
  Put(b, 6, 9, 2);
  Put(b, 0x18, kFirst - 0x18, 4);
  size_t pos = kFirst;
  for (const EntrySpec& e : live) pos += PutEntry(b, pos, e);
  // The end entry: length 16 and flag 2, with record number zero, right after the last live entry.
  Put(b, pos + 8, 16, 2);
  Put(b, pos + 12, 2, 2);
  // Slack entries go at absolute offsets behind the end entry, so only a walk past the end entry
  // finds them. Callers must choose offsets that clear the live entries.
  for (const auto& [off, e] : slack) PutEntry(b, off, e);
  return b;
}

// Sets the sequence number 0x0007 at the end of every sector, saving the real bytes.
void Protect(std::vector<uint8_t>& b) {
  // For each of the 8 sectors, the sector's last two bytes are saved into array slot s and then
  // replaced by the sequence number 7. CheckIndxRecord has to reverse this.
  Put(b, 0x28, 7, 2);
  for (size_t s = 1; s <= 8; ++s) {
    b[0x28 + 2 * s] = b[s * 512 - 2];
    b[0x28 + 2 * s + 1] = b[s * 512 - 1];
    Put(b, s * 512 - 2, 7, 2);
  }
}

// Keeps the order of the nodes and puts an empty string where a node has no name, so a missing
// name still shows up in a comparison.
std::vector<std::u16string> Names(const std::vector<FileNode>& nodes) {
  std::vector<std::u16string> out;
  for (const FileNode& n : nodes) out.push_back(n.name.value_or(u""));
  return out;
}

TEST(NtfsIndx, FixupsAreCheckedBeforeAnyByteChanges) {
  std::vector<uint8_t> good = MakeIndx({{.record = 40, .parent = 5, .name = u"a.txt"}});
  // Byte 511 is the high byte of sector 1's tail. After Protect it holds 0x00, the high byte of 7,
  // so reading 0xAB back proves the saved bytes were restored.
  good[511] = 0xAB;
  const std::vector<uint8_t> plain = good;
  Protect(good);
  std::vector<uint8_t> torn = good;
  // Sector 3's tail no longer matches the sequence number 7, as it would not after a torn write.
  Put(torn, 3 * 512 - 2, 8, 2);
  std::vector<uint8_t> wrong_count = good;
  // A count of 3 slots cannot cover the record's 8 sectors.
  Put(wrong_count, 6, 3, 2);

  EXPECT_TRUE(CheckIndxRecord(good));
  EXPECT_EQ(good[511], 0xAB);
  // The comparison starts at 0x40 because Protect also changed the header and the update sequence
  // array. Every sector end after that has to be restored.
  EXPECT_TRUE(std::equal(good.begin() + 0x40, good.end(), plain.begin() + 0x40));
  for (auto* bad : {&torn, &wrong_count}) {
    const std::vector<uint8_t> before = *bad;
    EXPECT_FALSE(CheckIndxRecord(*bad));
    // Sectors 1 and 2 match here, yet they stay protected too. The check covers every sector
    // before it restores any byte.
    EXPECT_EQ(*bad, before);
  }
}

TEST(NtfsIndx, LiveAndSlackEntriesOfOneDirectory) {
  const uint32_t dir = 77;
  // The record lists two names for record 40. The listing keeps only the Win32 one and reports
  // record 41 as a directory from its attributes.
  std::vector<EntrySpec> live = {
      {.record = 40, .parent = dir, .name = u"keep.txt", .real = 10, .allocated = 16},
      {.record = 40, .parent = dir, .name = u"KEEP~1.TXT", .ns = 2},  // passed over
      {.record = 41, .parent = dir, .name = u"sub", .attributes = 0x10000000},
  };
  // Of these the expected slack listing leaves out big.txt, whose allocated 200 is twice its real
  // 100 while the kept gone.txt has 104 for 100, and other.txt, whose parent 999 is not the
  // record's. The D entry at 0x700 claims 200 bytes and 0x758 lies 88 bytes, or eleven steps of 8,
  // inside it.
  std::vector<std::pair<size_t, EntrySpec>> slack = {
      {0x400, {.record = 50, .parent = dir, .name = u"gone.txt", .real = 100, .allocated = 104}},
      {0x500, {.record = 51, .parent = dir, .name = u"big.txt", .real = 100, .allocated = 200}},
      {0x600, {.record = 52, .parent = dir, .name = u"empty.txt"}},
      // A DOS-only name is not taken and the walk goes on by 8, finding the entry that
      // lies inside the length it claims.
      {0x700, {.record = 53, .parent = dir, .name = u"D", .ns = 2, .length = 200}},
      {0x758, {.record = 54, .parent = dir, .name = u"inner.txt", .real = 8, .allocated = 8}},
      {0x900, {.record = 55, .parent = 999, .name = u"other.txt"}},
  };
  auto listing = ListIndxRecord(MakeIndx(live, slack));
  ASSERT_TRUE(listing);
  // The listing's parent is the one directory that every live entry names.
  EXPECT_EQ(listing->parent, dir);
  EXPECT_EQ(Names(listing->live), (std::vector<std::u16string>{u"keep.txt", u"sub"}));
  EXPECT_TRUE(listing->live[1].IsDir());
  // A live node's size is the entry's real size, 10, not its allocated 16.
  EXPECT_EQ(listing->live[0].size, 10u);
  EXPECT_EQ(Names(listing->slack),
            (std::vector<std::u16string>{u"gone.txt", u"empty.txt", u"inner.txt"}));
  // A slack node keeps the record number and parent from its stale entry.
  EXPECT_EQ(listing->slack[0].number, 50u);
  EXPECT_EQ(listing->slack[0].parent, dir);
}

TEST(NtfsIndx, RecordsThatAreNotOneDirectorysIndexAreIgnored) {
  // These cases reject the record: two parents, one record number used twice, a zero record
  // number, a zero parent, and no entries at all.
  const std::vector<std::vector<EntrySpec>> cases = {
      {{.record = 40, .parent = 5, .name = u"a"}, {.record = 41, .parent = 6, .name = u"b"}},
      {{.record = 40, .parent = 5, .name = u"a"}, {.record = 40, .parent = 5, .name = u"b"}},
      {{.record = 0, .parent = 5, .name = u"a"}},
      {{.record = 40, .parent = 0, .name = u"a"}},
      {},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(ListIndxRecord(MakeIndx(cases[i]))) << i;
  std::vector<uint8_t> unsigned_record = MakeIndx({{.record = 40, .parent = 5, .name = u"a"}});
  // A record without the INDX signature is refused both by the listing and by the parent lookup.
  unsigned_record[0] = 'X';
  EXPECT_FALSE(ListIndxRecord(unsigned_record));
  EXPECT_FALSE(IndxRecordParent(unsigned_record));
}

TEST(NtfsIndx, NameLongerThanItsEntryOrTheRecordIsNeverCopied) {
  // The second entry claims 200 name units in a 96-byte entry: the walk ends there.
  std::vector<uint8_t> b = MakeIndx({{.record = 40, .parent = 9, .name = u"ok.txt"},
                                     {.record = 41, .parent = 9, .name = u"x", .length = 96}});
  // Name-length byte of the second entry: kFirst + 96 (the "ok.txt" entry: 82 + 12 = 94, rounded
  // to 96) + 80. 200 units need 400 bytes, but the entry has 96.
  b[kFirst + DefaultLength({.name = u"ok.txt"}) + 80] = 200;
  auto listing = ListIndxRecord(b);
  ASSERT_TRUE(listing);
  EXPECT_EQ(Names(listing->live), std::vector<std::u16string>{u"ok.txt"});

  // A first entry whose name would run past the record's end names nothing.
  std::vector<uint8_t> tail = MakeIndx({});
  // The entries offset is moved so that the only entry starts 90 bytes before the record's end.
  // The end entry that MakeIndx left at kFirst is then never reached.
  Put(tail, 0x18, 4096 - 90 - 0x18, 4);
  EntrySpec e{.record = 40, .parent = 9, .name = u"n", .length = 88};
  PutEntry(tail, 4096 - 90, e);
  // 250 units, or 500 bytes, from offset 4006 + 82 would run far past 4096.
  tail[4096 - 90 + 80] = 250;
  EXPECT_FALSE(IndxRecordParent(tail));
  NtfsScanHit hit;
  EXPECT_FALSE(IndxHitParent(tail, hit));
  auto tail_listing = ListIndxRecord(tail);
  // The listing may either refuse the record or return one, but if it returns one, the oversized
  // name must not appear as a live entry.
  if (tail_listing) {
    EXPECT_TRUE(tail_listing->live.empty());
  }
}

class IndxListTest : public ::testing::Test {
 protected:
  // BuildCatalogue runs before each test, ahead of any TypeCodeFromName call.
  void SetUp() override { BuildCatalogue(); }

  // Builds a file node as the index-found list holds it. Its start LBA is 1000 + number, so record
  // 60 lands at 1060, the value that VolumesTakeFilesInTheirTimeRangeOnce checks as the extent
  // start.
  static FileNode Indexed(uint32_t number, uint32_t parent, std::u16string name, uint64_t size,
                          uint32_t created) {
    FileNode n;
    n.number = number;
    n.parent = parent;
    n.name = name;
    n.size = size;
    n.created = created;
    n.type_code = static_cast<uint8_t>(TypeCodeFromName(name));
    n.start_lba = 1000 + number;
    n.SetKind(NodeKind::File);
    return n;
  }

  // Each test starts with a fresh list, which the tests fill and then hand to the functions under
  // test.
  IndxFileList list_;
};

TEST_F(IndxListTest, OnlyLargeFilesOfListedTypesAreKept) {
  const uint32_t dir = 30;
  auto record = MakeIndx(
      {{.record = 40, .parent = dir, .name = u"big.doc", .real = 600000},
       {.record = 41, .parent = dir, .name = u"small.doc", .real = 400000},
       {.record = 42, .parent = dir, .name = u"photo.jpg", .real = 5000}},
      {{0x800,
        {.record = 43, .parent = dir, .name = u"old.jpg", .real = 9000, .allocated = 9000}}});
  // The count is 3 of 4. small.doc at 400000 bytes is dropped while big.doc at 600000 is kept, and
  // the jpg entries are kept at 5000 and 9000 bytes, the slack one among them, so the size limit
  // depends on the type.
  EXPECT_EQ(ProcessIndxHit(record, list_), 3u);
  const auto files = list_.Copy();
  EXPECT_EQ(Names(files), (std::vector<std::u16string>{u"big.doc", u"photo.jpg", u"old.jpg"}));
  // A kept file's type code follows its extension, so it equals the code for any other ".doc"
  // name.
  EXPECT_EQ(files[0].type_code, TypeCodeFromName(u"x.doc"));
  EXPECT_EQ(files[2].parent, dir);
}

TEST_F(IndxListTest, VolumesTakeFilesInTheirTimeRangeOnce) {
  PartInfo part;
  part.fs_type = FsType::Ntfs;
  part.live_time_min = 1000;
  part.live_time_max = 2000;
  FileNode live = Indexed(40, 5, u"known.jpg", 8000, 1500);
  live.SetKind(NodeKind::File);
  // AddNode keeps number 40 here, so the volume already holds record 40 before the list is
  // applied.
  ASSERT_EQ(AddNode(part, live, false), 40u);
  CreateRootAndLost(part);

  list_.Append(Indexed(40, 5, u"known.jpg", 8000, 1500));  // the volume holds it
  list_.Append(Indexed(60, 5, u"lost.jpg", 9000, 1200));   // in range: added
  list_.Append(Indexed(61, 5, u"later.jpg", 9000, 2500));  // out of range: stays

  // The list starts disabled, and while it is, AddIndxFiles adds nothing.
  EXPECT_EQ(AddIndxFiles(part, list_), 0u) << "only while the end-of-scan processing runs";
  list_.SetEnabled(true);
  // Only lost.jpg is added. known.jpg leaves the list because the volume holds record 40, and
  // later.jpg, created at 2500 outside 1000–2000, stays on the list.
  EXPECT_EQ(AddIndxFiles(part, list_), 1u);
  EXPECT_EQ(Names(list_.Copy()), std::vector<std::u16string>{u"later.jpg"});

  const FileNode* added = nullptr;
  TableOf(part).ForEachNode([&](FileNode& n) {
    if (n.name == u"lost.jpg") added = &n;
  });
  ASSERT_NE(added, nullptr);
  // The added node gets a number from the volume's table, not its index record number 60, which
  // could clash with a live record.
  EXPECT_NE(added->number, 60u);
  EXPECT_EQ(added->parent, 5u);
  EXPECT_EQ(added->Kind(), NodeKind::DeletedFile);
  // Extents are stored as 16-byte pairs of little-endian uint64, LBA then sectors, and this file
  // has exactly one pair.
  ASSERT_EQ(added->runs_format, RunsFormat::Extents);
  ASSERT_EQ(added->runs.size(), 16u);
  uint64_t lba = 0, sectors = 0;
  std::memcpy(&lba, added->runs.data(), 8);
  std::memcpy(&sectors, added->runs.data() + 8, 8);
  EXPECT_EQ(lba, 1060u);
  // 9000 / 512 = 17.6, rounded up to 18.
  EXPECT_EQ(sectors, 18u);  // 9000 bytes in whole sectors
}

TEST_F(IndxListTest, CarvedFilesOfTheSameSizeLendTheirData) {
  // A carved-file partition made by hand: the Word and Excel folders and their files.
  PartInfo carved;
  carved.fs_type = FsType::Carved;
  CreateRootAndLost(carved);
  // The folders take the fixed numbers kTypeWordFolder and kTypeExcelFolder, and the matching
  // looks files up by these numbers.
  for (uint32_t folder : {kTypeWordFolder, kTypeExcelFolder}) {
    FileNode dir;
    dir.number = folder;
    dir.parent = NodeTable::kRoot;
    dir.name = u"folder";
    dir.SetKind(NodeKind::Dir);
    ASSERT_EQ(AddNode(carved, dir, true), folder);
  }
  // Adds a deleted carved file under `folder`. The table picks its number, which must be nonzero.
  auto carve = [&](uint32_t folder, uint64_t size, uint64_t lba) {
    FileNode f;
    f.parent = folder;
    f.name = u"carved";
    f.size = size;
    f.start_lba = lba;
    f.SetKind(NodeKind::DeletedFile);
    ASSERT_NE(AddNode(carved, f, true), 0u);
  };
  carve(kTypeWordFolder, 500000, 7000);
  carve(kTypeWordFolder, 600000, 8000);
  // Two Word files have 600000 bytes, and the match takes the first one, at LBA 8000.
  carve(kTypeWordFolder, 600000, 9000);  // a later one of the same size is not used
  carve(kTypeExcelFolder, 700000, 10000);

  list_.Append(Indexed(70, 5, u"report.doc", 600000, 1500));
  list_.Append(Indexed(71, 5, u"sheet.xls", 600000, 1500));  // looks in the Excel folder
  list_.Append(Indexed(72, 5, u"photo.jpg", 600000, 1500));  // no folder for it
  // Only report.doc pairs up. The Excel folder holds nothing of 600000 bytes, and jpg has no
  // folder. The two unpaired files are also gone from the list afterwards.
  EXPECT_EQ(MatchIndxFilesBySize(carved, list_), 1u);
  const auto files = list_.Copy();
  ASSERT_EQ(Names(files), std::vector<std::u16string>{u"report.doc"});
  EXPECT_EQ(files[0].start_lba, 8000u);

  // The paired file joins the volume whose live files' time range holds its creation.
  PartInfo early, fitting;
  early.fs_type = fitting.fs_type = FsType::Ntfs;
  early.live_time_min = 100;
  early.live_time_max = 200;
  fitting.live_time_min = 1000;
  fitting.live_time_max = 2000;
  CreateRootAndLost(early);
  CreateRootAndLost(fitting);
  list_.SetEnabled(true);
  // Creation time 1500 lies outside 100–200, so the early volume takes nothing, and the paired
  // file joins the fitting volume, which empties the list.
  EXPECT_EQ(AddIndxFiles(early, list_), 0u);
  EXPECT_EQ(AddIndxFiles(fitting, list_), 1u);
  EXPECT_TRUE(list_.Copy().empty());
}

TEST_F(IndxListTest, LeftoversGoToFoldersNamedByTheirParent) {
  list_.Append(Indexed(60, 300, u"a.jpg", 9000, 1));
  list_.Append(Indexed(61, 12, u"b.jpg", 9000, 1));
  list_.Append(Indexed(62, 300, u"c.jpg", 9000, 1));
  std::vector<PartInfo> partitions(1);
  partitions[0].fs_type = FsType::Fat32;
  // All three go to a new NTFS partition appended to the vector, on the given device path, because
  // the only existing partition is FAT32.
  EXPECT_EQ(PlaceLeftoverIndxFiles(partitions, u"/dev/sdz", list_), 3u);
  EXPECT_TRUE(list_.Copy().empty());
  ASSERT_EQ(partitions.size(), 2u);
  PartInfo& made = partitions[1];
  EXPECT_EQ(made.fs_type, FsType::Ntfs);
  EXPECT_EQ(made.device_path, u"/dev/sdz");
  std::map<std::u16string, std::vector<std::u16string>> folders;
  TableOf(made).ForEachNode([&](FileNode& n) {
    if (!n.IsFile()) return;
    const FileNode* dir = LookupNode(made, n.parent);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->parent, NodeTable::kLost);
    EXPECT_EQ(n.Kind(), NodeKind::DeletedFile);
    folders[*dir->name].push_back(*n.name);
  });
  // Each folder hangs under the lost node and is named "Dir" plus the parent number in 8 decimal
  // digits: 300 gives Dir00000300, and files with the same parent share a folder.
  EXPECT_EQ(folders[u"Dir00000300"], (std::vector<std::u16string>{u"a.jpg", u"c.jpg"}));
  EXPECT_EQ(folders[u"Dir00000012"], std::vector<std::u16string>{u"b.jpg"});
}

// Every INDX record of the image, fixed up, by its LBA.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> FindIndxRecords(
    const std::filesystem::path& image) {
  // The whole image is read into memory, and every 512-byte-aligned offset with a full record left
  // is tried.
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  for (size_t off = 0; off + kIndxRecordSize <= all.size(); off += 512) {
    if (std::memcmp(all.data() + off, "INDX", 4) != 0) continue;
    std::vector<uint8_t> r(all.begin() + off, all.begin() + off + kIndxRecordSize);
    // CheckIndxRecord applies the fixups in place and refuses torn records, so only fixed-up
    // records are kept, keyed by offset / 512.
    if (CheckIndxRecord(r)) out.emplace_back(off / 512, std::move(r));
  }
  return out;
}

TEST(NtfsIndxCorpus, StaleNamesInAWindowsFolderIndexAreRecovered) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  auto image = test::UnpackCorpusImage("public/dfir_ntfs/ntfs_index.raw.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  std::ifstream manifest_file(*test::CorpusDir() / "public/dfir_ntfs/ntfs_index.json");
  const nlohmann::json expected = nlohmann::json::parse(manifest_file)["expected"];

  // The folder's record number from the volume itself.
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  PartInfo part;
  part.device_path = Utf8ToUtf16(image->string());
  std::array<uint8_t, 512> boot{};
  // The volume's boot sector is at LBA 128, and FillNtfsPartInfo takes that start and a length of
  // 59392 sectors.
  ASSERT_TRUE(ReadSectors(handle, 128, 1, boot.data()));
  FillNtfsPartInfo(handle, part, boot, 128, 59392);
  FsParseOptions options;
  options.show_status = false;
  RegisterFileSystemParsers();  // the walk then ends with the live-file summary
  ASSERT_TRUE(ParseNtfsVolume(handle, part, options));
  Close(handle);
  // Parsing the volume sets the live-file time range and the data area that the index-list steps
  // rely on.
  EXPECT_NE(part.live_time_min, 0u);
  EXPECT_LE(part.live_time_min, part.live_time_max);
  EXPECT_EQ(part.data_start_lba, 128u);
  EXPECT_GT(part.data_end_lba, 128u);
  uint32_t test_dir = 0;
  // The folder's number comes from the parsed volume, so the test does not depend on record
  // numbers in the manifest.
  TableOf(part).ForEachNode([&](FileNode& n) {
    if (n.parent == NodeTable::kRoot && n.name == u"test_dir") test_dir = n.number;
  });
  ASSERT_NE(test_dir, 0u);

  std::vector<std::string> live_names, slack_names, root_names;
  int records = 0;
  for (const auto& [lba, record] : FindIndxRecords(*image)) {
    auto listing = ListIndxRecord(record);
    if (!listing) continue;
    ++records;
    NtfsScanHit hit;
    // The parent from the hit lookup must agree with the one the listing found from the same
    // record.
    EXPECT_TRUE(IndxHitParent(record, hit));
    EXPECT_EQ(hit.indx_parent, listing->parent);
    if (listing->parent == NodeTable::kRoot)
      for (const FileNode& n : listing->live) root_names.push_back(Utf16ToUtf8(*n.name));
    if (listing->parent != test_dir) continue;
    for (const FileNode& n : listing->live) live_names.push_back(Utf16ToUtf8(*n.name));
    for (const FileNode& n : listing->slack) slack_names.push_back(Utf16ToUtf8(*n.name));
  }
  std::sort(live_names.begin(), live_names.end());
  std::sort(slack_names.begin(), slack_names.end());
  std::vector<std::string> want_live = expected["test_dir_names"];
  std::vector<std::string> want_slack = expected["stale_names_in_test_dir_index_slack"];
  std::sort(want_live.begin(), want_live.end());
  std::sort(want_slack.begin(), want_slack.end());
  EXPECT_EQ(live_names, want_live);
  // The third stale name lies right behind the last live entry, and the end-of-list entry
  // now covers its first 16 bytes: with its record number gone it is not taken.
  const std::vector<std::string> recoverable(want_slack.begin(), want_slack.begin() + 2);
  ASSERT_EQ(want_slack.back(), "BBBBBBBBBBBBB-del.txt");
  EXPECT_EQ(slack_names, recoverable);

  const std::vector<std::string> root_all = expected["root_directory_names"];
  int root_listed = 0;
  for (const std::string& name : root_names)
    root_listed += std::count(root_all.begin(), root_all.end(), name) ? 1 : 0;
  EXPECT_EQ(root_listed, static_cast<int>(root_names.size()));
  std::printf("ntfs_index: %d INDX records; test_dir %zu live, %zu slack names; root %d names\n",
              records, live_names.size(), slack_names.size(), root_listed);
}

}  // namespace
}  // namespace salvor

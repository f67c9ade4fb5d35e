// Run lists, FILE records and attribute lists, on records built in the test.
#include <gtest/gtest.h>

#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/loose_record.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/run_list.h"
#include "fs/record_builder.h"
#include "results/node_table.h"

namespace salvor {
namespace {

using test::ListEntry;
using test::RecordBuilder;

// Sets only what these tests read: the boot-sector byte at offset 13 that NtfsSectorsPerCluster
// turns into a cluster size, the partition's first LBA that runs are placed from, and the
// file-system type.
PartInfo MakePart(uint8_t spcByte, uint64_t start) {
  PartInfo part;
  part.start_lba = start;
  part.sector_count = 1 << 20;
  part.boot_sector[13] = spcByte;
  part.fs_type = FsType::Ntfs;
  return part;
}

// One run-list case: the mapping-pair bytes and, for each run that should come out, its expected
// start LBA and its length in sectors.
struct RunCase {
  const char* what;
  std::vector<uint8_t> pairs;
  std::vector<uint64_t> lbas;  // kSparseLba for a hole
  std::vector<uint64_t> sectors;
};

// With 8 sectors per cluster from LBA 1000, "one run" reads header 0x21 as one length byte and two
// offset bytes. That gives 0x10 clusters, or 128 sectors, at LCN 0x100, so LBA 1000 + 2048. In
// "backwards offset" the second offset byte 0xF0 is signed (-16), so LCN 0x100 - 16 = 240 lands at
// 2920.
TEST(NtfsRunList, DecodesAndPlacesRuns) {
  const PartInfo part = MakePart(8, 1000);
  const RunCase cases[] = {
      {"one run", {0x21, 0x10, 0x00, 0x01}, {1000 + 0x100 * 8}, {128}},
      {"backwards offset", {0x21, 0x04, 0x00, 0x01, 0x11, 0x02, 0xF0}, {3048, 2920}, {32, 16}},
      // A hole must not move the running LCN: the run after it counts from the run before.
      {"hole between runs",
       {0x21, 0x10, 0x00, 0x01, 0x01, 0x20, 0x11, 0x08, 0x10},
       {1000 + 0x100 * 8, kSparseLba, 1000 + 0x110 * 8},
       {128, 256, 64}},
      {"cut-off pair stops", {0x11, 0x01, 0x02, 0x32, 0x01}, {1016}, {8}},
      {"zero header ends", {0x11, 0x01, 0x02, 0x00, 0x11, 0x01, 0x02}, {1016}, {8}},
      {"before the volume reads as zeros", {0x11, 0x01, 0x80}, {kSparseLba}, {8}},
  };
  // "cut-off pair stops" keeps the run before header 0x32, which needs five more bytes when only
  // one is left. "before the volume" has offset byte 0x80, which is -128 clusters and falls before
  // LCN 0, so its run comes out as kSparseLba.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunList runs;
    // DecodeRunsToLba both decodes the pairs and places each LCN as an absolute LBA from the
    // partition start and the cluster size.
    ASSERT_TRUE(DecodeRunsToLba(c.pairs, part, runs));
    ASSERT_EQ(runs.size(), c.lbas.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].start_lba, c.lbas[i]) << i;
      EXPECT_EQ(runs[i].sectors, c.sectors[i]) << i;
    }
  }
  // DecodeRunList alone returns false when no run comes out. In the first list the first header is
  // zero; in the second, 0x44 asks for eight bytes after it when only one is left.
  RunList none;
  EXPECT_FALSE(DecodeRunList(std::vector<uint8_t>{0x00, 0x11, 0x01, 0x01}, none));
  EXPECT_FALSE(DecodeRunList(std::vector<uint8_t>{0x44, 0x01}, none));
}

// A byte up to 0x80 is a plain count. Above 0x80 the byte is taken from 256 as a power-of-two
// exponent, so 0xF4 gives 2^12 = 4096. Zero, a count that is not a power of two (3) and 0xC0
// (exponent 64) all give 0.
TEST(NtfsBoot, LargeClustersUseTheNegativeExponent) {
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(8, 0)), 8u);
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(0x80, 0)), 128u);
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(0xF4, 0)), 4096u);  // 2 MiB clusters
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(0, 0)), 0u);
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(3, 0)), 0u);
  EXPECT_EQ(NtfsSectorsPerCluster(MakePart(0xC0, 0)), 0u);
}

// Build(true) saves each sector's last two bytes (zeros here) in the update array and puts the
// sequence number in their place. Overwriting the number's low byte at 0x30 makes the sector ends
// mismatch, yet offsets 510 and 1022 (0x3FE) are still restored and the record still parses.
TEST(NtfsRecord, FixupsAreAppliedWithoutComparing) {
  auto r = RecordBuilder(40).StdInfo(0, 0).FileName(u"a.txt", 1, 5).Build(true);
  r[0x30] = 0x99;  // a sequence number that matches nothing
  ApplyFixups(r);
  EXPECT_EQ(r[510], 0);
  EXPECT_EQ(r[0x3FE], 0);
  FileNode node;
  EXPECT_TRUE(ParseFileRecord(r, MakePart(8, 0), node));
}

// The namespace byte ranks names: 1 (Win32) or 3 displaces a 0 (POSIX) or 2 (DOS) name, and a
// later POSIX name does not replace the first. A record whose only name is DOS gives no node.
// Every name carries parent 77, which the node must keep.
TEST(NtfsRecord, ChoosesTheShownName) {
  const PartInfo part = MakePart(8, 0);
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, uint8_t>> names;
    std::optional<std::u16string> shown;
  } cases[] = {
      {"Win32 over DOS", {{u"LONGNA~1.TXT", 2}, {u"long name.txt", 1}}, u"long name.txt"},
      {"POSIX alone", {{u"posix", 0}}, u"posix"},
      {"Win32 replaces POSIX", {{u"posix", 0}, {u"win", 3}}, u"win"},
      {"first POSIX kept", {{u"one", 0}, {u"two", 0}}, u"one"},
      {"DOS alone gives no node", {{u"SHORT.TXT", 2}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder b(40);
    b.StdInfo(0, 0);
    // Names are added in the listed order, and that order decides the POSIX cases.
    for (const auto& [name, ns] : c.names) b.FileName(name, ns, 77);
    FileNode node;
    const bool ok = ParseFileRecord(b.Build(), part, node);
    EXPECT_EQ(ok, c.shown.has_value());
    if (ok) {
      EXPECT_EQ(node.name, c.shown);
      EXPECT_EQ(node.parent, 77u);
      EXPECT_EQ(node.number, 40u);
    }
  }
}

TEST(NtfsRecord, DataForms) {
  const PartInfo part = MakePart(8, 0);
  FileNode node;
  // Resident data; a named stream before it is not the file's contents.
  ASSERT_TRUE(ParseFileRecord(RecordBuilder(41)
                                  .FileName(u"r.txt", 1, 5)
                                  .ResidentData({1, 2, 3}, u"ads")
                                  .ResidentData({9, 9, 9, 9, 9})
                                  .Build(),
                              part, node));
  // The size and resident flag come from the unnamed 5-byte $DATA, not from the 3-byte "ads"
  // stream placed before it.
  EXPECT_TRUE(node.flags.Has(NodeFlag::Resident));
  EXPECT_EQ(node.size, 5u);
  EXPECT_EQ(node.Kind(), NodeKind::File);

  // Non-resident compressed data keeps its pairs and is marked.
  const std::vector<uint8_t> pairs{0x11, 0x04, 0x20};
  // Record flags 0 build a record that is not in use, so the node is a DeletedFile. Attribute flag
  // 0x0001 marks compression, and the size is the real size 10000, not the allocated 16384.
  ASSERT_TRUE(ParseFileRecord(RecordBuilder(42, 0)
                                  .FileName(u"c.bin", 1, 5)
                                  .NonResident(0x80, pairs, 10000, 16384, 0x0001, 0, 3)
                                  .Build(),
                              part, node));
  EXPECT_TRUE(node.flags.Has(kNtfsCompressedFlag));
  EXPECT_EQ(node.Kind(), NodeKind::DeletedFile);
  EXPECT_EQ(node.size, 10000u);
  // runs holds the raw mapping-pair bytes rather than decoded runs; only the first three bytes are
  // compared.
  EXPECT_EQ(std::vector<uint8_t>(node.runs.begin(), node.runs.begin() + 3), pairs);

  // An extension record lends its piece of $DATA to its base and is hidden.
  ASSERT_TRUE(ParseFileRecord(RecordBuilder(43, 1, 42).NonResident(0x80, pairs, 3000, 4096).Build(),
                              part, node));
  // Record 43's header names 42 as its base, so the node points its parent at the base.
  EXPECT_TRUE(node.IsHidden());
  EXPECT_EQ(node.parent, 42u);

  // $MFT moves aside so that it cannot take the lost-files number.
  ASSERT_TRUE(ParseFileRecord(RecordBuilder(0).FileName(u"$MFT", 3, 5).Build(), part, node));
  EXPECT_EQ(node.number, 3u);

  // Old-format headers carry no number: the position in the table gives it.
  const auto old = RecordBuilder(0).FileName(u"old.txt", 1, 5).Build(false, 0x2A);
  EXPECT_FALSE(ParseFileRecord(old, part, node));
  ASSERT_TRUE(ParseFileRecord(old, part, node, 27));
  EXPECT_EQ(node.number, 27u);
}

// Each copy of r breaks one thing: the "FILE" signature, the first-attribute offset at 0x14 (past
// the first sector), the record number at 0x2C, a name length and an attribute length. The last
// call passes only 512 of the record's 1024 bytes.
TEST(NtfsRecord, MalformedRecordsAreRefusedSafely) {
  const PartInfo part = MakePart(8, 0);
  FileNode node;
  auto r = RecordBuilder(40).FileName(u"x", 1, 5).Build();
  std::vector<uint8_t> bad = r;
  bad[0] = 'B';
  EXPECT_FALSE(ParseFileRecord(bad, part, node));
  bad = r;
  test::PutLe(bad, 0x14, 600, 2);  // first attribute past the first sector
  EXPECT_FALSE(ParseFileRecord(bad, part, node));
  bad = r;
  test::PutLe(bad, 0x2C, 2'000'000, 4);
  EXPECT_FALSE(ParseFileRecord(bad, part, node));
  // A name whose length runs past its attribute, and an attribute longer than the record.
  bad = r;
  // The first attribute starts at 0x38, its resident value sits 0x18 into it, and the FILE_NAME
  // name-length byte is 0x40 into the value. A length of 200 characters needs 400 bytes where the
  // name "x" takes two.
  bad[0x38 + 0x18 + 0x40] = 200;
  EXPECT_FALSE(ParseFileRecord(bad, part, node));
  bad = r;
  test::PutLe(bad, 0x38 + 4, 5000, 4);
  EXPECT_FALSE(ParseFileRecord(bad, part, node));
  EXPECT_FALSE(ParseFileRecord(std::span<const uint8_t>(r.data(), 512), part, node));
}

// An entry with no name takes 0x1A bytes padded to 32, while "Zone.Identifier" adds 30 bytes for
// 56 in all. A walk by a fixed size would therefore misread every entry after the second.
TEST(NtfsAttrList, EntriesAdvanceByTheirOwnLength) {
  std::vector<uint8_t> list;
  for (const auto& e : {ListEntry(0x10, 30), ListEntry(0x80, 31, 0, u"Zone.Identifier"),
                        ListEntry(0x80, 32), ListEntry(0x80, 33, 16)})
    list.insert(list.end(), e.begin(), e.end());
  const auto entries = ParseAttrList(list);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].name_length, 15);
  EXPECT_EQ(entries[2].record, 32u);
  EXPECT_EQ(entries[3].record, 33u);
  EXPECT_EQ(entries[3].start_vcn, 16u);
  // An entry claiming more than is left ends the walk.
  test::PutLe(list, list.size() - 32 + 4, 64, 2);
  EXPECT_EQ(ParseAttrList(list).size(), 3u);
}

// A base record whose $DATA lives in extension records through a resident list.
class ResolveTest : public ::testing::Test {
 protected:
  // The record must parse; the resulting node then goes into the partition's node table.
  void Add(const std::vector<uint8_t>& record) {
    FileNode node;
    ASSERT_TRUE(ParseFileRecord(record, part_, node));
    AddNode(part_, std::move(node), false);
  }
  // Each ListEntry is already padded to a multiple of 8, so plain concatenation puts the entries
  // back to back.
  std::vector<uint8_t> List(std::initializer_list<std::vector<uint8_t>> entries) {
    std::vector<uint8_t> list;
    for (const auto& e : entries) list.insert(list.end(), e.begin(), e.end());
    return list;
  }
  // A start of 2048 with 8 sectors per cluster places LCN n at LBA 2048 + 8n.
  PartInfo part_ = MakePart(8, 2048);
};

// The list places $DATA in record 31 from VCN 0 and in record 32 from VCN 2, beside a named stream
// in 30 that is not the contents. Piece 31 spans VCNs 0-1 and carries the real size 12000; piece
// 32 spans VCNs 2-3 with zero size fields, so the base size comes from the first piece.
TEST_F(ResolveTest, JoinsTheExtensionsInListOrder) {
  const auto list =
      List({ListEntry(0x10, 30), ListEntry(0x30, 30), ListEntry(0x80, 30, 0, u"stream"),
            ListEntry(0x80, 31), ListEntry(0x80, 32, 2)});
  Add(RecordBuilder(30).FileName(u"big.bin", 1, 5).ResidentList(list).Build());
  Add(RecordBuilder(31, 1, 30)
          .NonResident(0x80, {0x11, 0x02, 0x10}, 12000, 16384, 0, 0, 1)
          .Build());
  Add(RecordBuilder(32, 1, 30).NonResident(0x80, {0x11, 0x02, 0x20}, 0, 0, 0, 2, 3).Build());
  ResolveAttrLists(part_);
  const FileNode* base = LookupNode(part_, 30);
  ASSERT_NE(base, nullptr);
  // Once resolved, the base holds extents rather than mapping pairs and no longer holds a list.
  EXPECT_EQ(base->runs_format, RunsFormat::Extents);
  EXPECT_FALSE(base->HoldsAttrList());
  EXPECT_EQ(base->size, 12000u);
  const RunList runs = ExtentsToRuns(*base, part_);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].start_lba, 2048u + 0x10 * 8);
  EXPECT_EQ(runs[1].start_lba, 2048u + 0x20 * 8);  // each piece counts from LCN 0
  // Both extension records are gone from the table once they have been joined.
  EXPECT_EQ(LookupNode(part_, 31, true), nullptr);
  EXPECT_EQ(LookupNode(part_, 32, true), nullptr);
}

TEST_F(ResolveTest, AnExtensionOfAnotherFileIsNotTaken) {
  // Record 31 now extends file 40: the deleted base 30 must not take its extents.
  Add(RecordBuilder(30, 0)
          .FileName(u"old.bin", 1, 5)
          .ResidentList(List({ListEntry(0x80, 31)}))
          .Build());
  Add(RecordBuilder(40)
          .FileName(u"live.bin", 1, 5)
          .ResidentList(List({ListEntry(0x80, 31)}))
          .Build());
  // Record 31's header names 40 as its base, which is what tells the two lists that both point at
  // 31 apart.
  Add(RecordBuilder(31, 1, 40).NonResident(0x80, {0x11, 0x02, 0x10}, 5000, 8192, 0, 0, 1).Build());
  ResolveAttrLists(part_);
  EXPECT_EQ(LookupNode(part_, 30), nullptr) << "unresolvable: removed, not given wrong data";
  const FileNode* live = LookupNode(part_, 40);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->size, 5000u);
  EXPECT_EQ(live->runs_format, RunsFormat::Extents);
}

TEST(NtfsLooseRecord, SummarizesAndDerivesTheOrigin) {
  // Its one run, 0x40 clusters at LCN 0x100, holds the 262144-byte $MFT.
  auto mft = RecordBuilder(0)
                 .StdInfo(0, 0)
                 .FileName(u"$MFT", 3, 5)
                 .NonResident(0x80, {0x21, 0x40, 0x00, 0x01}, 262144, 262144)
                 .Build(true);
  auto summary = SummarizeFileRecord(mft);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->name, u"$MFT");
  EXPECT_EQ(summary->real_size, 262144u);
  EXPECT_EQ(summary->mapping_pairs.size() >= 4, true);
  EXPECT_FALSE(SummarizeFileRecord(RecordBuilder(9).FileName(u"x", 1, 5).Build(true)))
      << "no $STANDARD_INFORMATION";

  auto mirr = RecordBuilder(1)
                  .StdInfo(0, 0)
                  .FileName(u"$MFTMirr", 3, 5)
                  .NonResident(0x80, {0x11, 0x01, 0x02}, 4096, 4096)
                  .Build(true);
  // The expected origin agrees with these numbers: 262144 bytes over 0x40 clusters is 4096-byte
  // clusters, or 8 sectors. LCN 0x100 at 8 sectors per cluster lies 2048 sectors past the volume
  // start, so the start is 10000. The group holds $MFT, then $MFTMirr, then six more copies of the
  // $MFT summary.
  MftRecordGroup group;
  group.first_is_mft = true;
  group.first_lba = 10000 + 0x100 * 8;
  group.records = {*summary, *SummarizeFileRecord(mirr)};
  for (int i = 0; i < 6; ++i) group.records.push_back(*summary);
  auto origin = OriginFromMftRecords(group);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->sectors_per_cluster, 8u);
  EXPECT_EQ(origin->origin, 10000u);
  // 100 - 2048 would be below LBA 0.
  group.first_lba = 100;  // the volume would start before the device
  EXPECT_FALSE(OriginFromMftRecords(group));
}

// Registering the same runs twice still leaves two runs. A run covers start_lba up to but not
// including start_lba + sectors, so 149 is found in the run at 100 and 150 is not. Clear empties
// the set.
TEST(NtfsKnownRuns, RegistersOnceAndFindsByLba) {
  KnownNtfsRuns known;
  RunList runs(2);
  runs[0].start_lba = 100;
  runs[0].sectors = 50;
  runs[1].start_lba = 500;
  runs[1].sectors = 10;
  known.RegisterMftRuns(runs);
  known.RegisterMftRuns(runs);
  EXPECT_EQ(known.MftRuns().size(), 2u);
  ASSERT_TRUE(known.FindMftRun(149));
  EXPECT_EQ(known.FindMftRun(149)->start_lba, 100u);
  EXPECT_FALSE(known.FindMftRun(150));
  known.Clear();
  EXPECT_FALSE(known.FindMftRun(120));
}

}  // namespace
}  // namespace salvor

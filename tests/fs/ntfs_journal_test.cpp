// The NTFS journal analysis without a disk: run encoding, the log page walk, record
// ordering, events, cluster attribution, change-journal records and what candidates give
// the node table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/ntfs/journal_candidates.h"
#include "fs/ntfs/journal_events.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/ntfs_types.h"
#include "fs/ntfs/run_list.h"
#include "fs/ntfs/usn_journal.h"
#include "fs/record_builder.h"
#include "log_builder.h"
#include "results/node_table.h"

namespace salvor {
namespace {

using test::IndexEntryBytes;
using test::LogPages;
using test::LogRecordBytes;
using test::LogRecordSpec;
using test::Put;

// Narrows each int to one byte so run-list tables can be written as plain literals such as 0xC8.
// Values above 255 keep only their low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> b;
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
  return b;
}

// Each case checks both directions: SingleRunPairs encodes one run, and DecodeRunList must give
// back the same cluster and count. The header's low nibble is the length width and its high nibble
// the offset width. Each width is the fewest bytes that hold the value as a signed number, so 0x7F
// fits one byte while 0x80 needs 0x80 0x00 to stay positive.
TEST(SingleRunPairs, EncodesTheClusterSignedInItsFewestBytes) {
  struct Case {
    uint32_t spc;
    uint64_t base, lba, size;
    std::vector<uint8_t> head;  // the pair before the zero padding
  };
  // Worked examples: with spc 8 and base 2048, LBA 3648 is cluster (3648 - 2048) / 8 = 200 = 0xC8,
  // which takes two offset bytes. 12288 bytes at 4096 per cluster are 3 clusters. A length of 200
  // clusters likewise needs two length bytes, giving header 0x12. 513 bytes at one sector per
  // cluster round up to 2 clusters.
  const std::vector<Case> cases = {
      {1, 0, 0, 512, Bytes({0x11, 0x01, 0x00})},  // cluster 0 takes one byte
      {1, 0, 0x7F, 512, Bytes({0x11, 0x01, 0x7F})},
      {1, 0, 0x80, 512, Bytes({0x21, 0x01, 0x80, 0x00})},
      {1, 0, 0xFF, 1024, Bytes({0x21, 0x02, 0xFF, 0x00})},
      {1, 0, 0x8000, 512, Bytes({0x31, 0x01, 0x00, 0x80, 0x00})},
      {1, 0, 0xFFFF, 513, Bytes({0x31, 0x02, 0xFF, 0xFF, 0x00})},
      {8, 2048, 2048 + 8 * 200, 3 * 4096, Bytes({0x21, 0x03, 0xC8, 0x00})},
      {1, 0, 0, 200 * 512, Bytes({0x12, 0xC8, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lba " << c.lba << " size " << c.size);
    const auto pairs = SingleRunPairs(c.spc, c.base, c.lba, c.size);
    ASSERT_TRUE(pairs);
    // Short encodings are padded with zeros to eight bytes. The zero after the pair also ends the
    // list for the decoder.
    ASSERT_EQ(pairs->size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(pairs->begin(), pairs->begin() + c.head.size()), c.head);
    EXPECT_TRUE(std::all_of(pairs->begin() + c.head.size(), pairs->end(),
                            [](uint8_t b) { return b == 0; }));
    RunList runs;
    ASSERT_TRUE(DecodeRunList(*pairs, runs));
    ASSERT_EQ(runs.size(), 1u);
    // The relative LCN is the sector distance from the base divided by sectors per cluster, so
    // clusters count from the base, not from LBA 0.
    EXPECT_EQ(runs[0].rel_lcn, static_cast<int64_t>((c.lba - c.base) / c.spc));
    // Clusters round up: any byte past a whole cluster costs one more cluster.
    EXPECT_EQ(runs[0].clusters, (c.size + c.spc * 512 - 1) / (c.spc * 512));
  }
  // A pair of more than 7 bytes pads to 16.
  const auto wide = SingleRunPairs(1, 0, uint64_t{1} << 40, uint64_t{1} << 30);
  ASSERT_TRUE(wide);
  // The header, 3 length bytes (2^21 needs 22 bits plus a sign bit) and 6 offset bytes (2^40 needs
  // 41 bits plus a sign bit) come to 10 bytes, more than eight allow.
  EXPECT_EQ(wide->size(), 16u);
  EXPECT_EQ((*wide)[0], 0x63);  // 2^21 clusters at cluster 2^40

  // Each refusal gives an empty result. An LBA before the base would need a negative start, and
  // 2049 lies one sector into a cluster of 8.
  EXPECT_FALSE(SingleRunPairs(1, 100, 99, 512)) << "below the base";
  EXPECT_FALSE(SingleRunPairs(8, 2048, 2049, 512)) << "off a cluster boundary";
  EXPECT_FALSE(SingleRunPairs(8, 0, 0, 0)) << "no size";
  EXPECT_FALSE(SingleRunPairs(0, 0, 0, 512)) << "no cluster size";
}

// A record whose operation the walk keeps (update resident value) with `extra` bytes of
// redo data.
std::vector<uint8_t> TimesRecord(uint64_t lsn, size_t extra, uint16_t op = 7) {
  // Each record differs in LSN, target VCN and redo fill, so a copy read back can be matched byte
  // for byte with the record that was laid out.
  LogRecordSpec s;
  s.lsn = lsn;
  // Each record names the one before it as its previous LSN; LSN 0 or 1 names none.
  s.previous_lsn = lsn > 1 ? lsn - 1 : 0;
  s.redo_op = op;
  s.undo_op = op;
  s.record_offset = 0x38;
  s.attribute_offset = 0x18;
  s.target_vcn = static_cast<uint32_t>(lsn);
  // The redo length is 16 plus extra, so varying extra moves where later records start within the
  // pages.
  s.redo.assign(16 + extra, static_cast<uint8_t>(lsn));
  s.undo.assign(16, 0x11);
  return LogRecordBytes(s);
}

TEST(LogPageWalk, ReadsRecordsAcrossPageEndsWholeAtTheirStart) {
  std::vector<std::vector<uint8_t>> records;
  // (lsn * 37) % 200 scatters the extra redo bytes over 0 to 199, for example 170 for LSN 10 and 7
  // for LSN 11. Record ends therefore land at many page offsets.
  for (uint64_t lsn = 10; lsn < 60; ++lsn) records.push_back(TimesRecord(lsn, (lsn * 37) % 200));
  std::vector<uint8_t> log = LogPages(records);
  // Fifty records must span at least three pages, so that page ends get crossed.
  ASSERT_GE(log.size(), 3 * kLogPageSize);
  // Fix-ups are applied before the walk so the sector-end bytes hold record data again.
  ApplyLogPageFixups(log);
  const auto copies = CollectLogRecords(log);
  // Every laid-out record is found exactly once, and the loop checks they come in LSN order.
  ASSERT_EQ(copies.size(), records.size());
  // Where each record began in the laid-out log.
  size_t split = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].lsn, 10 + i);
    // The copy holds the whole record even when it continued on the next page, so the walk joins
    // the pieces into one buffer.
    EXPECT_EQ(copies[i].bytes, records[i]);
    const uint32_t page = copies[i].position / kLogPageSize;
    const uint32_t offset = copies[i].position % kLogPageSize;
    // No record begins within a page's first 64 bytes.
    EXPECT_GE(offset, 64u);
    // Only the part up to the page end can be compared in place, and at most 0x30 bytes of it,
    // since a split record's rest lies on the following page.
    EXPECT_EQ(0, std::memcmp(log.data() + copies[i].position, records[i].data(),
                             std::min<size_t>(kLogPageSize - offset, 0x30)));
    // A record whose start offset plus length passes the page size was split. The test is only
    // meaningful if at least one such record exists.
    if (offset + records[i].size() > kLogPageSize) ++split;
    (void)page;
  }
  EXPECT_GE(split, 1u) << "the layout must split at least one record";
}

TEST(LogPageWalk, FixupsResynchronisationAndTornPages) {
  std::vector<std::vector<uint8_t>> records;
  for (uint64_t lsn = 100; lsn < 130; ++lsn) records.push_back(TimesRecord(lsn, 64));
  const std::vector<uint8_t> pristine = LogPages(records);

  // Without fix-ups, records over a sector end hold the sequence number instead of data.
  std::vector<uint8_t> log = pristine;
  // The fixed copy is the reference. The pristine log still holds the sequence number at each
  // sector end.
  ApplyLogPageFixups(log);
  auto fixed = CollectLogRecords(log);
  auto unfixed = CollectLogRecords(pristine);
  ASSERT_EQ(fixed.size(), records.size());
  size_t differ = 0;
  // Counting differing copies keeps the check valid whatever the layout. It needs only one record
  // to cross a sector end.
  for (size_t i = 0; i < std::min(fixed.size(), unfixed.size()); ++i)
    differ += fixed[i].bytes != unfixed[i].bytes;
  EXPECT_GT(differ, 0u);

  // A torn page (one sector end not the sequence number) is left as it is.
  log = pristine;
  // Inverting byte 510 of the fourth sector breaks the match between that sector's last bytes and
  // the page's sequence number.
  log[3 * 512 + 510] ^= 0xFF;
  std::vector<uint8_t> torn = log;
  ApplyLogPageFixups(torn);
  // The torn page must come out byte-identical to its input: fix-ups are not applied to part of a
  // page.
  EXPECT_TRUE(std::equal(torn.begin(), torn.begin() + kLogPageSize, log.begin()));

  // A broken header is stepped over: the walk finds the next chain of records.
  log = pristine;
  ApplyLogPageFixups(log);
  const auto all = CollectLogRecords(log);
  const uint32_t broken = all[3].position;
  // Writes 0x99 over two bytes at offset 0x34 of the fourth record's header, breaking it.
  Put(log, broken + 0x34, 0x99, 2);
  const auto after = CollectLogRecords(log);
  std::vector<uint64_t> lsns;
  for (const auto& c : after) lsns.push_back(c.lsn);
  // The broken record is gone, the next one is still found once, and nothing else is lost. The
  // walk resumes rather than stopping at the fault.
  EXPECT_EQ(std::count(lsns.begin(), lsns.end(), all[3].lsn), 0);
  EXPECT_EQ(std::count(lsns.begin(), lsns.end(), all[4].lsn), 1);
  EXPECT_EQ(lsns.size(), all.size() - 1);

  // Garbage, short and empty logs give nothing and never read past their end.
  std::vector<uint8_t> junk(3 * kLogPageSize + 100, 0xFF);
  std::memcpy(junk.data(), "RCRD", 4);
  EXPECT_TRUE(CollectLogRecords(junk).empty());
  EXPECT_TRUE(CollectLogRecords(std::span<const uint8_t>()).empty());
}

// Builds a copy straight from a spec, with only the LSN and bytes filled in, for tests that start
// after the page walk.
LogRecordCopy Copy(const LogRecordSpec& s) {
  LogRecordCopy c;
  c.lsn = s.lsn;
  c.bytes = LogRecordBytes(s);
  return c;
}

// An 8-byte bitmap change: the first bit at offset 0 and the bit count at offset 4, the layout the
// test later reads back with Le32.
std::vector<uint8_t> BitmapChange(uint32_t bit, uint32_t count) {
  std::vector<uint8_t> b(8, 0);
  Put(b, 0, bit, 4);
  Put(b, 4, count, 4);
  return b;
}

// Records go in out of order, with a repeat, an overrun and a broken previous LSN, and
// OrderLogRecords must leave three.
TEST(LogOrdering, SortsDropsRepeatsEmptiesOverrunsAndJoinsBitmapRuns) {
  constexpr uint32_t kCluster = 4096;
  std::vector<LogRecordCopy> records;
  LogRecordSpec a;
  a.lsn = 50;
  a.redo_op = 21;
  a.target_vcn = 3;
  a.target_lcn = 77;
  // A 4096-byte bitmap cluster holds 32768 bits, so this change covers bits 32758 to 32767, the
  // last ten of VCN 3.
  a.redo = BitmapChange(kCluster * 8 - 10, 10);
  LogRecordSpec b = a;
  b.lsn = 51;
  b.target_vcn = 4;
  b.target_lcn = 78;
  // Bits 0 to 4 of VCN 4 continue exactly where the change at VCN 3 stopped, so the two can be
  // joined.
  b.redo = BitmapChange(0, 5);
  records.push_back(Copy(b));
  records.push_back(Copy(a));
  records.push_back(Copy(a));  // a repeat of LSN 50
  LogRecordSpec over;
  over.lsn = 40;
  over.redo_op = 11;
  over.redo.assign(24, 1);
  LogRecordCopy overrun = Copy(over);
  // 0x400 bytes of redo cannot fit in the 24 bytes present. The record is kept, but its redo reads
  // as empty.
  Put(overrun.bytes, 0x36, 0x400, 2);  // redo length beyond the client data
  records.push_back(overrun);
  LogRecordCopy wild = Copy(over);
  wild.lsn = 41;
  // Sets all eight bytes at offset 0x08 to ones. The test expects this record's previous LSN to
  // read 0 after ordering.
  Put(wild.bytes, 0x08, 0xFFFFFFFFFFFFFFFFull, 8);
  records.push_back(wild);

  OrderLogRecords(records, kCluster);
  // Five inputs give three: the repeat of 50 is dropped, and 50 is joined into 51.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].lsn, 40u);
  EXPECT_TRUE(records[0].RedoData().empty());
  EXPECT_EQ(records[1].PreviousLsn(), 0u);
  // The joined record keeps the later LSN but the earlier change's VCN, LCN and first bit.
  // Starting at bit 32758, 10 + 5 = 15 bits run on to bit 4 of the next cluster.
  EXPECT_EQ(records[2].lsn, 51u);
  EXPECT_EQ(records[2].TargetVcn(), 3u);
  EXPECT_EQ(records[2].TargetLcn(), 77u);
  EXPECT_EQ(Le32(records[2].RedoData(), 0), kCluster * 8 - 10);
  EXPECT_EQ(Le32(records[2].RedoData(), 4), 15u);
}

// The $Bitmap extent is given in sectors: LCN 100 for 4 clusters, so LCNs 100 to 103 count as
// inside it whatever spc is.
JournalVolume Volume(uint32_t spc, uint64_t start = 2048) {
  JournalVolume v;
  v.spc = spc;
  v.start_lba = start;
  v.bitmap_extents.push_back({uint64_t{100} * spc, uint64_t{4} * spc});  // $Bitmap at LCN 100
  return v;
}

// Turns specs into copies and then events, with an empty third argument, so only the specs and the
// volume decide the result.
std::vector<LogEvent> EventsOf(const std::vector<LogRecordSpec>& specs, const JournalVolume& v) {
  std::vector<LogRecordCopy> copies;
  for (const auto& s : specs) copies.push_back(Copy(s));
  return MakeLogEvents(copies, v, {});
}

// The same formula must hold for 512-byte, 4 KiB and 64 KiB clusters.
TEST(LogEvents, BitmapChangesUseOneFormulaForEveryClusterSize) {
  for (uint32_t spc : {1u, 8u, 128u}) {
    SCOPED_TRACE(spc);
    const JournalVolume v = Volume(spc);
    const uint64_t bits = uint64_t{spc} * 512 * 8;
    LogRecordSpec set;
    set.lsn = 5;
    set.redo_op = 21;
    set.target_vcn = 2;
    set.target_lcn = 101;  // inside $Bitmap
    set.redo = BitmapChange(5, 3);
    LogRecordSpec mft = set;
    mft.lsn = 6;
    mft.redo_op = 22;
    mft.target_lcn = 9;  // outside $Bitmap: the $MFT bitmap
    mft.redo = BitmapChange(7, 1);
    const auto events = EventsOf({set, mft}, v);
    ASSERT_EQ(events.size(), 2u);
    // A bit becomes a cluster as bit + VCN * bits per cluster. For spc 8 that is 5 + 2 * 32768 =
    // 65541, at LBA 2048 + 65541 * 8.
    const uint64_t first = 5 + 2 * bits;
    EXPECT_EQ(events[0].event_type, kEvClustersSet);
    EXPECT_EQ(events[0].bit_count, 3u);
    // The set clusters become a node whose start is the volume start plus first cluster times spc.
    // Its runs decode to the same first cluster and count.
    EXPECT_EQ(events[0].node.start_lba, v.start_lba + first * spc);
    RunList runs;
    ASSERT_TRUE(DecodeRunList(events[0].node.runs, runs));
    EXPECT_EQ(static_cast<uint64_t>(runs[0].rel_lcn), first);
    EXPECT_EQ(runs[0].clusters, 3u);
    EXPECT_EQ(events[1].event_type, kEvRecordFreed);
    // The same formula gives the freed record number: 7 + 2 * bits, which is 65543 for spc 8.
    EXPECT_EQ(events[1].record_number, 7 + 2 * bits);
  }
}

// Seven records go in. The index entry cut inside its name and the undo too short for a size give
// no event, so five come out in LSN order.
TEST(LogEvents, PayloadsAreReadOnlyInsideTheirClientData) {
  const JournalVolume v = Volume(8);
  LogRecordSpec add;
  add.lsn = 1;
  add.redo_op = 14;
  add.redo = IndexEntryBytes(70, 30, u"report.docx", 12345, false);
  LogRecordSpec del = add;
  del.lsn = 2;
  del.redo_op = 15;
  // With no redo data, the delete's entry is read from the undo data.
  del.redo.clear();
  del.undo = IndexEntryBytes(71, 30, u"Photos", 0, true);
  LogRecordSpec short_entry = add;
  short_entry.lsn = 3;
  short_entry.redo.resize(60);  // cut inside the name
  LogRecordSpec size_undo;
  size_undo.lsn = 4;
  size_undo.redo_op = 11;
  size_undo.redo.assign(24, 0);  // all zero: the undo data counts
  size_undo.undo.assign(24, 0);
  // Bytes 16 to 23 of the undo data hold 9000, the value the size event reports.
  Put(size_undo.undo, 16, 9000, 8);
  LogRecordSpec size_short = size_undo;
  size_short.lsn = 5;
  size_short.undo.resize(16);  // too short to hold the real size
  LogRecordSpec pairs;
  pairs.lsn = 6;
  pairs.redo_op = 9;
  pairs.redo = Bytes({0x21, 0x04, 0x00, 0x90});
  pairs.target_vcn = 12;  // record 12 * 4096 / 1024 = 48, plus cluster index 4 / 2
  pairs.cluster_index = 4;
  LogRecordSpec usn;
  usn.lsn = 7;
  usn.redo_op = 8;
  // A version-2 change-journal record of 68 bytes: 60 header bytes and the four UTF-16 characters
  // of "a.tx", at the same offsets UsnRecord uses.
  usn.redo.assign(60 + 8, 0);
  Put(usn.redo, 0, 68, 4);
  Put(usn.redo, 4, 2, 2);
  Put(usn.redo, 8, 80, 8);
  Put(usn.redo, 16, 31, 8);
  Put(usn.redo, 24, 777, 8);
  Put(usn.redo, 56, 8, 2);
  Put(usn.redo, 58, 60, 2);
  for (int i = 0; i < 4; ++i) Put(usn.redo, 60 + 2 * i, u"a.tx"[i], 2);

  const auto events = EventsOf({add, del, short_entry, size_undo, size_short, pairs, usn}, v);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event_type, kEvIndexAdd);
  EXPECT_EQ(events[0].record_number, 70u);
  EXPECT_EQ(events[0].node.parent, 30u);
  // The name is the full UTF-16 string from the entry, and the size comes from the entry itself.
  EXPECT_EQ(*events[0].node.name, u"report.docx");
  EXPECT_EQ(events[0].node.size, 12345u);
  EXPECT_TRUE(events[0].node.IsFile());
  EXPECT_EQ(events[1].event_type, kEvIndexDelete);
  EXPECT_TRUE(events[1].node.IsDir());
  EXPECT_EQ(events[2].event_type, kEvSize);
  EXPECT_EQ(events[2].node.size, 9000u);
  EXPECT_EQ(events[3].event_type, kEvMappingPairs);
  EXPECT_EQ(events[3].record_number, 50u);
  EXPECT_EQ(events[3].node.runs, pairs.redo);
  EXPECT_EQ(events[4].event_type, kEvUsnRecord);
  EXPECT_EQ(events[4].record_number, 80u);
  EXPECT_EQ(events[4].parent_number, 31u);
  EXPECT_EQ(events[4].usn, 777u);
  EXPECT_EQ(*events[4].node.name, u"a.tx");
}

// Builds a bare event whose record number and node number agree. prev defaults to 0, so the event
// continues no earlier LSN.
LogEvent Ev(uint32_t type, uint32_t record, uint64_t lsn, uint64_t prev = 0) {
  LogEvent e;
  e.event_type = type;
  e.record_number = record;
  e.node.number = record;
  e.lsn = lsn;
  e.previous_lsn = prev;
  return e;
}

// Clusters-set events start with record 0 and take their owner from nearby events. Every other
// event keeps its number, as the expected lists show.
TEST(ClusterAttribution, OwnersFromTheTransactionAroundTheChange) {
  struct Case {
    const char* what;
    std::vector<LogEvent> events;
    std::vector<uint32_t> expected;  // record numbers afterwards
  };
  // Filler Times events for record 1 at LSN 900; in these cases they never become owners.
  const LogEvent pad = Ev(kEvTimes, 1, 900);
  // In the second case, the Times event right after the change at LSN 10 is passed over. The
  // mapping-pairs event two on is taken because its previous LSN, 10, is the change's own.
  std::vector<Case> cases = {
      {"the next event of the same kind of change",
       {pad, Ev(kEvClustersSet, 0, 10), Ev(kEvSize, 40, 11), pad, pad, pad, pad},
       {1, 40, 40, 1, 1, 1, 1}},
      {"two on: only when it continues the transaction",
       {pad, Ev(kEvClustersSet, 0, 10), Ev(kEvTimes, 9, 11), Ev(kEvMappingPairs, 41, 12, 10), pad,
        pad, pad},
       {1, 41, 9, 41, 1, 1, 1}},
      {"an index entry moved between nodes",
       {pad, Ev(kEvClustersSet, 0, 10), Ev(kEvIndexDelete, 50, 11, 10),
        Ev(kEvIndexDelete, 51, 12, 11), Ev(kEvIndexAdd, 50, 13, 12), pad, pad},
       {1, 51, 50, 51, 50, 1, 1}},
      {"earlier changes of the same transaction follow",
       {pad, Ev(kEvClustersSet, 0, 9), Ev(kEvClustersSet, 0, 10, 9), Ev(kEvSize, 42, 11), pad, pad,
        pad, pad},
       {1, 42, 42, 42, 1, 1, 1, 1}},
      {"clusters of a record just allocated",
       {Ev(kEvRecordAllocated, 60, 8), Ev(kEvClustersSet, 0, 9), pad, pad, pad, pad, pad},
       {60, 60, 1, 1, 1, 1, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the move case the change goes to 51, the delete between the first delete and the re-add
    // of 50. In the last case the allocation at LSN 8, just before the change, names the owner.
    AttributeClusterEvents(c.events);
    std::vector<uint32_t> got;
    for (const auto& e : c.events) got.push_back(e.record_number);
    EXPECT_EQ(got, c.expected);
  }
}

// The $J stream is found behind the record's other $DATA streams, and a record without
// one ends the search rather than finding the same attribute again and again.
TEST(UsnJournalStream, FoundBehindOtherStreamsAndAbsentWithoutOne) {
  // Byte 13 of the boot sector gives 8 sectors per cluster, so LCN 16 maps to sector 1000 + 16 *
  // 8.
  PartInfo part;
  part.boot_sector[13] = 8;
  part.start_lba = 1000;
  part.sector_count = 1 << 20;
  part.fs_type = FsType::Ntfs;
  const std::vector<uint8_t> pairs = {0x11, 0x04, 0x10, 0x00};  // 4 clusters at LCN 16
  const std::vector<uint8_t> max(32, 0);
  // $J is the second $DATA stream, behind a resident one named $Max, so the search must pass the
  // first match.
  const auto with_j = test::RecordBuilder(5)
                          .ResidentData(max, u"$Max")
                          .NamedNonResident(0x80, u"$J", pairs, 9000, 16384)
                          .Build();
  RunList runs;
  uint64_t size = 0;
  // The size reported is 9000, not the 16384 also given to the builder.
  ASSERT_TRUE(FindUsnJournalStream(with_j, part, runs, size));
  EXPECT_EQ(size, 9000u);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].start_lba, 1000u + 16 * 8);

  // Three records lack a usable stream: no $J at all, a $J held resident, and a non-resident
  // stream with another name.
  const std::vector<std::vector<uint8_t>> without = {
      test::RecordBuilder(5).ResidentData(max, u"$Max").Build(),
      test::RecordBuilder(5).ResidentData(max, u"$Max").ResidentData(max, u"$J").Build(),
      test::RecordBuilder(5).NamedNonResident(0x80, u"$K", pairs, 9000, 16384).Build()};
  for (const auto& record : without) {
    runs.clear();
    EXPECT_FALSE(FindUsnJournalStream(record, part, runs, size));
  }
}

// One version-2 change-journal record.
std::vector<uint8_t> UsnRecord(uint32_t file, uint32_t parent, uint64_t usn, uint32_t reason,
                               const std::u16string& name) {
  // The length is 60 header bytes plus two per character, rounded to 8: "a.jpg" gives 70, padded
  // to 72.
  std::vector<uint8_t> r(test::Align8(60 + 2 * name.size()), 0);
  Put(r, 0, r.size(), 4);
  Put(r, 4, 2, 2);
  // File references carry sequence 3 (parent: 1) in their top 16 bits. The parsed numbers must
  // come out without them, as 60 and 70.
  Put(r, 8, file | uint64_t{3} << 48, 8);
  Put(r, 16, parent | uint64_t{1} << 48, 8);
  Put(r, 24, usn, 8);
  // Reason flags sit at offset 40. In the tests below, records with the 0x200 bit are kept and
  // 0x100 alone is not.
  Put(r, 40, reason, 4);
  // The name length in bytes goes at 56 and the name offset, 60, at 58.
  Put(r, 56, 2 * name.size(), 2);
  Put(r, 58, 60, 2);
  for (size_t i = 0; i < name.size(); ++i) Put(r, 60 + 2 * i, name[i], 2);
  return r;
}

TEST(UsnRecords, BoundedByTheirBlockAndPastZeroStretches) {
  // Records start at block 2, so the zero blocks in front must be walked past rather than ending
  // the parse.
  std::vector<uint8_t> j(4 * kUsnBlockSize, 0);  // block 0 and 1 zero, as a wrapped journal
  size_t at = 2 * kUsnBlockSize;
  auto place = [&](const std::vector<uint8_t>& r) {
    std::copy(r.begin(), r.end(), j.begin() + at);
    at += r.size();
  };
  // 0x200 and 0x80000200 both carry the 0x200 bit and are kept; 0x100 lacks it.
  place(UsnRecord(60, 70, 100, 0x200, u"a.jpg"));
  place(UsnRecord(61, 70, 101, 0x100, u"created.jpg"));  // not a delete
  place(UsnRecord(62, 70, 102, 0x80000200, u"b.jpg"));
  // A record whose stated length runs past its block is not read.
  at = 3 * kUsnBlockSize - 72;
  // "crossing" makes an 80-byte record placed 72 bytes before block 3, and its stated length is
  // then raised to 96.
  auto over = UsnRecord(63, 70, 103, 0x200, u"crossing");
  Put(over, 0, 96, 4);
  place(over);
  // Placing album at block 3's start overwrites the eight bytes the crossing record spilled over.
  at = 3 * kUsnBlockSize;
  place(UsnRecord(70, 5, 104, 0x200, u"album"));
  auto bad = UsnRecord(64, 70, 105, 0x200, u"v3.jpg");
  // Version 3 at offset 4 stops the reading of this block, so the valid record behind it is lost
  // too.
  Put(bad, 4, 3, 2);
  place(bad);
  place(UsnRecord(65, 70, 106, 0x200, u"after-bad.jpg"));  // same block: skipped

  std::vector<UsnDeleteRecord> out;
  ParseUsnRecords(j, out);
  // a.jpg, b.jpg and album are kept; created.jpg, crossing, v3.jpg and after-bad.jpg give nothing.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, u"a.jpg");
  EXPECT_EQ(out[0].file, 60u);
  EXPECT_EQ(out[0].parent, 70u);
  EXPECT_EQ(out[1].name, u"b.jpg");
  EXPECT_EQ(out[2].name, u"album");
  // A cut buffer ends the walk without reading past it.
  std::vector<UsnDeleteRecord> cut;
  // At 2 * block + 50 the buffer ends inside the first 72-byte record, so nothing is read.
  ParseUsnRecords(std::span<const uint8_t>(j).first(2 * kUsnBlockSize + 50), cut);
  EXPECT_TRUE(cut.empty());

  // The directory's delete record follows its files'; repeats and older USNs go.
  out.push_back(out[0]);
  SortAndMarkDeletes(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].directory);
  EXPECT_FALSE(out[1].directory);
  // album is record 70, the parent of both kept files, so it is marked a directory and sorted
  // after them.
  EXPECT_TRUE(out[2].directory);
}

TEST(UsnRecords, DeleteRecordsGoBeforeTheLoggedRecordThatFollowsThem) {
  std::vector<UsnDeleteRecord> deletes = {{60, 70, 900, u"a", false},
                                          {61, 70, 950, u"b", false},
                                          {70, 5, 1000, u"d", true},
                                          {62, 5, 5000, u"late", false}};
  LogEvent usn = Ev(kEvUsnRecord, 70, 500);
  usn.usn = 1000;
  std::vector<LogEvent> events = {Ev(kEvSize, 9, 400), usn, Ev(kEvSize, 9, 600)};
  // The two file deletes, with USNs below 1000, go before the logged record with USN 1000. The
  // directory delete matches that record, and 5000 has no later logged record, so neither is
  // inserted.
  InterleaveDeletes(events, deletes);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].event_type, kEvJournalDelete);
  EXPECT_EQ(events[1].record_number, 60u);
  // Inserted deletes get LSNs counted back from 500: with two of them, 497 and 498.
  EXPECT_EQ(events[1].lsn, 500u - 2 - 1 + 0);
  EXPECT_EQ(events[2].record_number, 61u);
  EXPECT_EQ(events[2].lsn, 500u - 2 - 1 + 1);
  EXPECT_EQ(*events[2].node.name, u"b");
  EXPECT_EQ(events[3].event_type, kEvUsnRecord);  // its own USN record is not doubled
}

// A partition record with 4 KiB clusters at LBA 2048 and a small table.
struct TableFixture {
  PartInfo part;
  JournalVolume volume = Volume(8);

  TableFixture() {
    part.start_lba = 2048;
    part.fs_type = FsType::Ntfs;
    // 8 sectors per cluster, matching Volume(8), so both describe 4 KiB clusters.
    part.boot_sector[0x0D] = 8;
    // The root, record 5, is its own parent.
    Add(5, 5, u".", NodeKind::Dir);
  }
  // Adds the node, then returns the table's copy, since the argument was moved in.
  FileNode& Add(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
                uint64_t startLba = 0, uint64_t size = 0) {
    FileNode node;
    node.number = number;
    node.parent = parent;
    node.name = std::move(name);
    node.SetKind(kind);
    node.start_lba = startLba;
    node.size = size;
    AddNode(part, std::move(node), false);
    return *LookupNode(part, number);
  }
  // Walks every node and returns the last one with the given name, or null.
  const FileNode* Find(const std::u16string& name) {
    const FileNode* found = nullptr;
    TableOf(part).ForEachNode([&](FileNode& n) {
      if (n.name && *n.name == name) found = &n;
    });
    return found;
  }
};

LogEvent IndexEv(uint32_t type, uint32_t record, uint64_t lsn, uint32_t parent, std::u16string name,
                 bool dir, uint64_t size = 0) {
  LogEvent e = Ev(type, record, lsn);
  e.node.parent = parent;
  e.node.name = std::move(name);
  e.node.SetKind(dir ? NodeKind::Dir : NodeKind::File);
  e.node.size = size;
  e.name_space = 1;
  return e;
}

TEST(LogCandidates, ReusedRecordsGoneParentsAndEmptyDeletedFiles) {
  TableFixture t;
  t.Add(30, 5, u"docs", NodeKind::Dir);
  t.Add(40, 30, u"new.txt", NodeKind::File);  // took record 40 from old.bin
  t.Add(41, 30, u"same.txt", NodeKind::File);
  t.Add(50, 5, u"other.bin", NodeKind::File);  // took record 50 from the folder "old"
  t.Add(42, 30, u"empty.doc", NodeKind::DeletedFile);
  t.Add(43, 50, u"orphan.txt", NodeKind::DeletedFile);

  // 10000 bytes at 4096 per cluster are 3 clusters at 0x9000. With base 0 the start matches LBA
  // 2048 + 8 * 0x9000 below.
  const auto pairs = *SingleRunPairs(8, 0, 8 * 0x9000, 10000);
  std::vector<LogEvent> events;
  events.push_back(IndexEv(kEvIndexAdd, 40, 10, 30, u"old.bin", false, 10000));
  LogEvent clusters = Ev(kEvClustersSet, 40, 11);
  clusters.node.runs = pairs;
  clusters.node.start_lba = 2048 + 8 * 0x9000;
  events.push_back(clusters);
  events.push_back(IndexEv(kEvIndexAdd, 41, 12, 30, u"same.txt", false, 5));
  // Record 50 once held the folder "old" under the root, and its entry is deleted at LSN 20.
  events.push_back(IndexEv(kEvIndexAdd, 50, 13, 5, u"old", true));
  events.push_back(IndexEv(kEvIndexAdd, 44, 14, 50, u"inner.txt", false, 0));
  events.push_back(IndexEv(kEvIndexDelete, 50, 20, 5, u"old", true));
  // The empty file's own index entry, as the table still names it.
  events.push_back(IndexEv(kEvIndexAdd, 42, 9, 30, u"empty.doc", false));
  LogEvent size = Ev(kEvSize, 42, 15);
  size.node.size = 777;
  events.push_back(size);
  LogEvent runs = Ev(kEvMappingPairs, 42, 16);
  runs.node.runs = Bytes({0x11, 0x02, 0x30, 0, 0, 0, 0, 0});
  events.push_back(runs);
  events.push_back(Ev(kEvSize, 2, 17));  // a system record: dropped

  LogCandidateSet set(t.part, t.volume, BuildLogCandidates(events));
  // Record 2 gets no candidates. Record 40 gets exactly one, the old.bin entry.
  EXPECT_EQ(set.CandidatesOf(2).size(), 0u);
  ASSERT_EQ(set.CandidatesOf(40).size(), 1u);
  // The three steps run in this order here: fill deleted nodes, reparent, then add candidates.
  set.FillDeletedFromLog();
  set.ReparentFromLog();
  set.AddLogCandidates();

  const FileNode* old_bin = t.Find(u"old.bin");
  ASSERT_NE(old_bin, nullptr);
  // old.bin comes back as a deleted file in docs, flagged as from the journal, with the runs and
  // start of the clusters set at LSN 11.
  EXPECT_EQ(old_bin->parent, 30u);
  EXPECT_EQ(old_bin->size, 10000u);
  EXPECT_EQ(old_bin->Kind(), NodeKind::DeletedFile);
  EXPECT_TRUE(old_bin->flags.Has(kNtfsJournalFlag));
  EXPECT_EQ(old_bin->runs, pairs);
  EXPECT_EQ(old_bin->start_lba, 2048u + 8 * 0x9000);

  int same = 0;
  TableOf(t.part).ForEachNode([&](FileNode& n) { same += n.name && *n.name == u"same.txt"; });
  EXPECT_EQ(same, 1) << "a candidate repeating its record's node is not added";

  // empty.doc was in the table as deleted with size 0. The log's size and mapping pairs for record
  // 42 fill it in.
  const FileNode* empty = LookupNode(t.part, 42);
  EXPECT_EQ(empty->size, 777u);
  EXPECT_EQ(empty->runs, runs.node.runs);

  // The folder whose record was reused is made again, and holds both its files.
  const FileNode* old_dir = t.Find(u"old");
  ASSERT_NE(old_dir, nullptr);
  EXPECT_TRUE(old_dir->IsDir());
  EXPECT_EQ(old_dir->parent, 5u);
  // orphan.txt named record 50, which now holds other.bin, as its parent. It moves to the folder
  // made again.
  EXPECT_EQ(LookupNode(t.part, 43)->parent, old_dir->number);
  const FileNode* inner = t.Find(u"inner.txt");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->parent, old_dir->number);
  EXPECT_TRUE(inner->runs.empty()) << "below record 20 nothing is guessed";
}

TEST(LogCandidates, JournalDeletesOfAFolderServeAsItsFilesParent) {
  TableFixture t;
  t.Add(70, 5, u"x.txt", NodeKind::File);  // the folder's record, reused
  t.Add(60, 70, u"a.jpg", NodeKind::DeletedFile, 4096, 10);
  t.Add(61, 70, u"b.jpg", NodeKind::DeletedFile, 4096, 10);
  std::vector<UsnDeleteRecord> deletes = {{60, 70, 900, u"a.jpg", false},
                                          {61, 70, 950, u"b.jpg", false},
                                          {70, 5, 990, u"album", false}};
  // album sorts last and is marked a directory because records 60 and 61 name 70 as their parent.
  SortAndMarkDeletes(deletes);
  ASSERT_TRUE(deletes[2].directory);
  LogEvent usn = Ev(kEvUsnRecord, 90, 500);
  usn.usn = 1000;
  usn.node.name = u"later";
  std::vector<LogEvent> events = {usn};
  // All three deletes come before the USN event with USN 1000, since their USNs are lower.
  InterleaveDeletes(events, deletes);
  LogCandidateSet set(t.part, t.volume, BuildLogCandidates(events));
  set.FillDeletedFromLog();
  set.ReparentFromLog();
  set.AddLogCandidates();
  const FileNode* album = t.Find(u"album");
  ASSERT_NE(album, nullptr);
  // album is made as a deleted directory, and both deleted files move under it even though record
  // 70 now holds x.txt.
  EXPECT_EQ(album->Kind(), NodeKind::DeletedDir);
  EXPECT_EQ(LookupNode(t.part, 60)->parent, album->number);
  EXPECT_EQ(LookupNode(t.part, 61)->parent, album->number);
  EXPECT_EQ(t.Find(u"later"), nullptr) << "journal records alone add no files";
}

TEST(LogCandidates, GuessDataStartComparesSigned) {
  TableFixture t;
  // Data of record 99 ends 3 clusters after 10000; record 201's begins near the start.
  t.Add(99, 5, u"before.bin", NodeKind::File, 10000, 3 * 4096 - 1);
  t.Add(201, 5, u"after.bin", NodeKind::File, 2048 + 8, 4096);
  LogEvent c = Ev(kEvIndexAdd, 100, 1);
  c.node.size = 5 * 4096;
  LogCandidateSet set(t.part, t.volume, {});
  // 3 * 4096 - 1 bytes take 3 clusters, or 24 sectors, so record 100's data is guessed to start at
  // 10000 + 24, right after record 99's.
  EXPECT_EQ(set.GuessDataStart(c), 10000u + 3 * 8);
  c.record_number = 200;  // 201 lies after: its start minus five clusters is below the volume
  // 2056 - 5 * 8 = 2016 lies before the volume start 2048. Compared signed, it is rejected and the
  // default 2048 + 128 is used.
  EXPECT_EQ(set.GuessDataStart(c), 2048u + 128);
  c.record_number = 500;  // no neighbour
  EXPECT_EQ(set.GuessDataStart(c), 2048u + 128);
  c.record_number = 19;
  // Record 19 gets no guess at all.
  EXPECT_FALSE(set.GuessDataStart(c));
}

}  // namespace
}  // namespace salvor

/*
 * Tests how scan and other status records become captions, text lines and an optional bar percent,
 * and how the time line, remaining-time estimate and its smoothing, percent, hit counters, recount
 * and mailbox posting behave. Every test runs with the English text tables installed by the
 * fixture, so expected strings are plain English. Typed records are turned into raw mailbox
 * records with RecordOf and read back by DescribeStatus, as the display would read them. A
 * RemainingTime object carries the shown estimate between calls, so tests create a fresh one
 * wherever earlier calls must not affect the result.
 */
#include "scan/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/config.h"
#include "scan/scan_session.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// Installs the English tables process-wide; because SetUp calls this before each test, a test that
// changes the tables cannot affect later ones.
void InstallEnglishTexts() {
  SoftTables tables = test::EnglishTables();
  InstallProcessTables(std::move(tables));
}

// Converts each UTF-16 unit to one char, which matches the expected strings only for the ASCII
// text these tests use.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// Copies the raw bytes of a typed record into a StatusRecord, whose leading kind code lets
// DescribeStatus choose the view; the record must be no larger than the bytes array.
template <class T>
StatusRecord RecordOf(const T& record) {
  StatusRecord out;
  std::memcpy(out.bytes.data(), &record, sizeof record);
  return out;
}

// Each test gets an empty mailbox, so the first post in a test always finds room.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallEnglishTexts(); }
  StatusMailbox status_;
};

// Sizes are given in sectors; the time-line figures below imply 2,048 sectors per MiB.
constexpr uint64_t kMib = kSectorsPerMib;

TEST_F(ProgressTest, ScanLinesAndBar) {
  ScanProgressRecord record;
  // With 1024 MiB total and 512 MiB plus 7 sectors examined, the integer percent is 50 and the MB
  // figures truncate to 512.
  record.total = 1024 * kMib;
  record.examined = 512 * kMib + 7;
  record.files_found = 7;
  record.ebr_count = 1;
  record.fat_boot_count = 2;
  record.ntfs_boot_count = 3;
  record.exfat_boot_count = 4;
  record.file_record_count = 5;
  record.fat_dir_count = 6;
  // The INDX count is printed under the "Ntfs dir" label.
  record.indx_count = 8;
  record.exfat_dir_count = 9;
  RemainingTime remaining;
  // The empty clock values mean no time has elapsed, which leaves the time line empty.
  const StatusView view = ScanProgressView(record, {}, remaining);
  EXPECT_EQ(Narrow(view.caption), "Scanning, please wait...");
  EXPECT_EQ(view.percent, 50u);
  ASSERT_EQ(view.lines.size(), 4u);
  EXPECT_EQ(Narrow(view.lines[0]), "Scanned: 512(MB)/1024(MB)     Files found: 7     ");
  EXPECT_EQ(view.lines[1], u"");  // nothing elapsed yet
  EXPECT_EQ(Narrow(view.lines[2]), "Ebr: 1     Fat dbr: 2     Ntfs dbr: 3     Exfat dbr: 4 ");
  EXPECT_EQ(Narrow(view.lines[3]),
            "File record: 5     Fat dir: 6     Ntfs dir: 8     Exfat dir: 9 ");

  // A small target leaves the bar alone; examined beyond the total shows the total.
  record.total = 1000;
  // Both 1000 and 5000 sectors are below one MiB, so once examined is clamped to the total, both
  // figures print as 0.
  record.examined = 5000;
  const StatusView small = ScanProgressView(record, {}, remaining);
  EXPECT_FALSE(small.percent);
  EXPECT_EQ(Narrow(small.lines[0]), "Scanned: 0(MB)/0(MB)     Files found: 7     ");
}

TEST_F(ProgressTest, TimeLine) {
  struct Case {
    const char* name;
    TimeLineInput in;
    std::string expected;
  };
  // 1,000 MiB in 100 s of a 2,000 MiB target: rate 20,480 sectors/s, raw remaining
  // (4,096,000 - 2,048,000) / 20,480 = 100 s, x (0.7 + 0.3 x 0.5) = 85 s.
  const Case cases[] = {
      {"nothing elapsed", {0, 5 * kMib, 10 * kMib, 0, 300, 3, 0}, ""},
      {"first minute: elapsed and read success only",
       {60, 5 * kMib, 10 * kMib, 0, 300, 3, 0},
       "Elapsed: 01:00        Read success rate: 99%"},
      {"rate and remaining after a minute",
       {100, 1000 * kMib, 2000 * kMib, 0, 0, 0, 0},
       "Elapsed: 01:40     Remaining: 01:25     Speed: 10(MB)/s"},
      {"fast devices also show GB per minute",
       {100, 10000 * kMib, 40000 * kMib, 0, 10, 0, 0},
       "Elapsed: 01:40     Remaining: 03:52     Speed: 100(MB)/s  5(GB)/min   Read success rate: "
       "100%"},
      // A resumed scan that loaded half: only the 500 MiB read since count.
      {"resumed scan counts only this run",
       {100, 1500 * kMib, 2000 * kMib, 1000 * kMib, 0, 0, 0},
       "Elapsed: 01:40     Remaining: 01:32     Speed: 5(MB)/s"},
      {"nothing new since the resume",
       {100, 1000 * kMib, 2000 * kMib, 1000 * kMib, 0, 0, 0},
       "Elapsed: 01:40     "},
      {"a rate below one sector per second shows no remaining time",
       {100, 50, 2000 * kMib, 0, 0, 0, 0},
       "Elapsed: 01:40     Speed: 0(MB)/s"},
      {"done",
       {3700, 2000 * kMib, 2000 * kMib, 0, 4, 4, 0},
       "Elapsed: 1:01:40     Remaining: 00     Speed: 0(MB)/s   Read success rate: 0%"},
  };
  // A new RemainingTime for each case means no smoothing carries over from the previous case, so
  // each line shows its own raw estimate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemainingTime remaining;
    EXPECT_EQ(Narrow(TimeLine(c.in, remaining)), c.expected);
  }
}

TEST_F(ProgressTest, RemainingEstimate) {
  struct Case {
    uint64_t done, total, rate, expected;
  };
  // Estimate is (total - done) / rate x (0.7 + 0.3 x done / total), truncated to whole seconds;
  // for example 1071 x 0.7 = 749.7 gives 749.
  const Case cases[] = {
      {0, 1000, 1, 700},      // nothing done: 70 %
      {1000, 2000, 1, 850},   // half done: 85 %
      {2000, 2000, 1, 0},     // done
      {3000, 2000, 1, 0},     // past the end
      {0, 1000, 0, 0},        // no rate
      {0, 1071, 1, 749},      // whole seconds, truncated
      {1, UINT64_MAX, 1, 0},  // fraction near 0 of a huge total stays finite
  };
  for (const Case& c : cases) {
    // The row's expected 0 is not compared; for the huge total only a positive result is required.
    if (c.total == UINT64_MAX) {
      EXPECT_GT(EstimateRemaining(c.done, c.total, c.rate), 0u);
      continue;
    }
    EXPECT_EQ(EstimateRemaining(c.done, c.total, c.rate), c.expected)
        << c.done << " " << c.total << " " << c.rate;
  }
}

TEST_F(ProgressTest, RemainingTimeSmoothing) {
  // Each step: total (with done 0 and rate 1 the estimate is total x 0.7), tick, shown.
  struct Step {
    uint64_t total, tick, shown;
  };
  // The rules shown: the first estimate is taken, a larger one only if it is at least shown x 110
  // / 100, a smaller one at once, and otherwise the shown value drops by one after more than 2000
  // ms since the last change (2001 and 4002 both qualify).
  const Step steps[] = {
      {1000, 0, 700},     // first estimate is shown
      {1071, 1000, 700},  // 749 grows by less than 10 %: kept
      {1071, 2000, 700},  // 2000 ms since: not yet
      {1071, 2001, 699},  // counts down by one
      {1071, 3000, 699}, {1071, 4002, 698},
      {1000, 4100, 698},                // 700 > 698 but below 10 % more: kept
      {1100, 4200, 770},                // 770 >= 698 x 110 / 100 = 767: taken
      {500, 4300, 350},                 // a smaller estimate is taken at once
      {0, 4400, 0},      {1, 9000, 0},  // estimate 0 equals shown: stays 0, never below
  };
  // One RemainingTime is shared by all steps, because the test depends on the shown value and tick
  // it keeps between calls.
  RemainingTime remaining;
  for (const Step& s : steps) {
    EXPECT_EQ(remaining.Update(0, s.total, 1, s.tick), s.shown) << s.total << " @" << s.tick;
  }
}

TEST_F(ProgressTest, PercentIsCompleteForAnEmptyTotal) {
  // An empty total counts as complete, whatever the done value.
  EXPECT_EQ(ProgressPercent(0, 0), 100u);
  EXPECT_EQ(ProgressPercent(5, 0), 100u);
  EXPECT_EQ(ProgressPercent(1, 2), 50u);
  EXPECT_EQ(ProgressPercent(3, 3), 100u);
  EXPECT_EQ(ProgressPercent(9, 3), 100u);
  // About half of UINT64_MAX gives 49.99..., truncated to 49, which a plain 64-bit done x 100
  // would wrap.
  EXPECT_EQ(ProgressPercent(UINT64_MAX / 2, UINT64_MAX), 49u);
}

TEST_F(ProgressTest, OtherRecordKinds) {
  struct Case {
    const char* name;
    StatusRecord record;
    std::string caption;
    std::vector<std::string> lines;
    std::optional<uint32_t> percent;
  };
  // Order of the expected lines: volume count, then the mount point or the drive letter, then the
  // file system and the label.
  StatusVolumeFound volume;
  volume.count = 2;
  SetStatusField(volume.fs_name, u"FAT32");
  SetStatusField(volume.label, u"USB");
  SetStatusField(volume.mount_point, u"/media/usb");
  // The copy differs from volume only in its drive letter; the letter is then shown as "E:" in
  // place of the mount point.
  StatusVolumeFound lettered = volume;
  lettered.drive_letter = u'E';
  StatusMessage message;
  SetStatusField(message.caption, u"Cap");
  SetStatusField(message.text, u"one");
  // Copy percent is copied MB over total MB (30 / 120 = 25); cloning shows 8 MB for each count, so
  // 3 of 4 gives 24 MB imaged, 8 MB failed and 75 %.
  const std::vector<Case> cases = {
      {"end of scan",
       RecordOf(ParseDoneRecord{kStatusParseDone, 10, 2, 3, 1}),
       "Analysing the scan data, please wait...",
       {"Folders found:  2     Files found:  10"},
       std::nullopt},
      {"copy with nothing to copy",
       RecordOf(CopyProgressRecord{kStatusCopy, 0, 0, 0, 0, 0, 0}),
       "Recovering files, please wait...",
       {"Copied(MB):  0 / 0", "Files:  0 / 0", "Current file(MB):  0 / 0"},
       100u},
      {"copy",
       RecordOf(CopyProgressRecord{kStatusCopy, 30, 120, 1, 4, 2, 8}),
       "Recovering files, please wait...",
       {"Copied(MB):  30 / 120", "Files:  1 / 4", "Current file(MB):  2 / 8"},
       25u},
      {"preparation with nothing to prepare",
       RecordOf(PrepareProgressRecord{}),
       "Preparing data, please wait...",
       {"Prepared(MB):  0 / 0"},
       100u},
      {"volume by mount point",
       RecordOf(volume),
       "Reading disks and partitions, please wait...",
       {"Volumes found:  2", "Current partition:  /media/usb", "File system:  FAT32",
        "Volume label:  USB"},
       std::nullopt},
      {"volume by letter",
       RecordOf(lettered),
       "Reading disks and partitions, please wait...",
       {"Volumes found:  2", "Current partition:  E:", "File system:  FAT32", "Volume label:  USB"},
       std::nullopt},
      {"save load moves the bar",
       RecordOf(SaveLoadRecord{kStatusSaveLoad, 1, 4}),
       "Reading the saved scan",
       {"Records: 1 / 4"},
       25u},
      {"save write",
       RecordOf(SaveWriteRecord{kStatusSaveWrite, 1, 4}),
       "Saving the scan",
       {"Records: 1 / 4"},
       std::nullopt},
      {"save handling",
       RecordOf(SaveHandleRecord{kStatusSaveHandle, 0, 0}),
       "Processing the saved scan",
       {"Records: 0 / 0"},
       std::nullopt},
      {"sorting",
       RecordOf(SortingRecord{kStatusSorting, 0, 1879, 5000}),
       "Sorting files, please wait...",
       {"Total files: 5000    Sorted: 1879"},
       std::nullopt},
      {"message without a second text", RecordOf(message), "Cap", {"one"}, std::nullopt},
      {"reassembly",
       RecordOf(Mp4ReassemblyRecord{kStatusMp4Reassembly, 3, 9}),
       "Reassembling video fragments. This may take a few minutes, please be patient!",
       {"Reassembled: 3 Total: 9"},
       std::nullopt},
      {"MTS scan",
       RecordOf(MtsScanRecord{kStatusMtsScan, 100 * kMib, 40 * kMib, 6}),
       "Scanning MTS video data. Please wait until the scan has finished!",
       {"Scanned: 40(MB)/100(MB) MTS video fragments found: 6", ""},
       std::nullopt},
      {"cloning before any chunk",
       RecordOf(CloneProgressRecord{kStatusCloning, 2, 0, 0}),
       "",
       {"Imaged: 0(B) Failed: 0(B) Total: 16.00(MB) Success rate: 100%"},
       std::nullopt},
      {"cloning",
       RecordOf(CloneProgressRecord{kStatusCloning, 4, 3, 1}),
       "",
       {"Imaged: 24.00(MB) Failed: 8.00(MB) Total: 32.00(MB) Success rate: 75%"},
       std::nullopt},
      {"empty mailbox", StatusRecord{}, "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemainingTime remaining;
    // Empty clock values and a fresh RemainingTime isolate each record kind from timing.
    const StatusView view = DescribeStatus(c.record, {}, remaining);
    EXPECT_EQ(Narrow(view.caption), c.caption);
    std::vector<std::string> lines;
    for (const auto& line : view.lines) lines.push_back(Narrow(line));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(view.percent, c.percent);
  }
  // The same parse-done record yields deleted folders 1 and deleted files 3 from its last two
  // fields.
  EXPECT_EQ(Narrow(ParseDoneResultLine({kStatusParseDone, 10, 2, 3, 1})),
            "Deleted folders: 1   Deleted files: 3       Folders found: 2   Files found: 10");
}

TEST_F(ProgressTest, RecoverButtonFollowsMustScanEnd) {
  EXPECT_EQ(Narrow(RecoverButtonText()), "Recover now");
  // Changes only a copy of the installed tables; the new setting reaches RecoverButtonText once
  // the copy is reinstalled.
  SoftTables tables = ProcessTables();
  tables.settings.Set(u"Default-MustScanEnd", u"1");
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  EXPECT_EQ(Narrow(RecoverButtonText()), "Recover after the scan");
}

TEST_F(ProgressTest, CountersByCode) {
  ScanProgressRecord record;
  // The list has 17 codes, while the counters checked below add up to 11.
  for (uint32_t code : {36u, 176u, 177u, 220u, 221u, 222u, 223u, 224u, 225u, 226u, 227u, 228u, 229u,
                        230u, 231u, 232u, 234u})
    record.Count(code);
  EXPECT_EQ(record.files_found, 2u);
  EXPECT_EQ(record.ebr_count, 1u);
  EXPECT_EQ(record.ntfs_boot_count, 1u);
  EXPECT_EQ(record.file_record_count, 1u);
  EXPECT_EQ(record.indx_count, 1u);
  EXPECT_EQ(record.fat_boot_count, 2u);
  EXPECT_EQ(record.fat_dir_count, 1u);
  EXPECT_EQ(record.exfat_boot_count, 1u);
  EXPECT_EQ(record.exfat_dir_count, 1u);
}

TEST_F(ProgressTest, RecountOfStoredHitsKeepsToTheRange) {
  // 2,000 hits: every one a file; LBAs 0, 100, 200, ...
  const HitAt hit_at = [](size_t i) { return std::pair<uint32_t, uint64_t>(46, i * 100); };
  ScanProgressRecord record;
  // From LBA 50,000 to the range end 100,000 plus one block (116,384, not included).
  RecountStoredHits(record, 2000, hit_at, 50'000, 100'000, status_);
  // Hit indexes 500 through 1163 fall in the counted range, which gives 664 hits.
  EXPECT_EQ(record.files_found, 664u);  // LBAs 50,000 ... 116,300
  // The caption was posted at hit 787 (the mailbox held it since; later posts dropped).
  StatusRecord posted;
  ASSERT_TRUE(status_.Take(posted));
  StatusMessage message;
  ASSERT_TRUE(posted.As(message));
  EXPECT_EQ(Narrow(StatusField(message.caption)), "Processing the found records");
  EXPECT_EQ(Narrow(StatusField(message.text)), "Records: 787 / 2000");
}

TEST_F(ProgressTest, PostedRecordArrivesWhole) {
  ScanProgressRecord record;
  // A total above 32 bits checks that the 64-bit field survives the copy through the mailbox.
  record.total = 123456789012345ull;
  record.examined = 99;
  record.indx_count = 7;
  ASSERT_TRUE(PostProgress(status_, record));
  // The mailbox holds one record until it is taken; this second post is refused and its data is
  // dropped.
  EXPECT_FALSE(PostProgress(status_, record));  // the display has not taken the first yet
  StatusRecord taken;
  ASSERT_TRUE(status_.Take(taken));
  ScanProgressRecord copy;
  ASSERT_TRUE(taken.As(copy));
  EXPECT_EQ(copy.total, record.total);
  EXPECT_EQ(copy.examined, 99u);
  EXPECT_EQ(copy.indx_count, 7u);
}

TEST_F(ProgressTest, ElapsedLeavesOutPausesAndNeverGoesNegative) {
  EXPECT_EQ(ElapsedSeconds({1000, 0, 0}, 1100), 100u);
  // Paused seconds are taken off: 1100 - 1000 - 30 = 70.
  EXPECT_EQ(ElapsedSeconds({1000, 30, 0}, 1100), 70u);
  EXPECT_EQ(ElapsedSeconds({1000, 500, 0}, 1100), 0u);  // paused longer than the scan ran
  EXPECT_EQ(ElapsedSeconds({1000, 0, 0}, 900), 0u);     // clock stepped back
  // A session's time line: its start, the pauses that ended, examined at the start.
  ScanSession session;
  session.clock.Start(1000);
  session.clock.Pause(1010);
  session.clock.Resume(1015);
  session.clock.Pause(1020);
  session.clock.Resume(1026);
  session.at_start = 77;
  const ScanClockValues clock = session.ClockValues();
  EXPECT_EQ(clock.start_seconds, 1000);
  // The two completed pauses last 5 and 6 seconds, which adds up to 11.
  EXPECT_EQ(clock.paused_seconds, 11u);
  EXPECT_EQ(clock.at_start, 77u);
}

}  // namespace
}  // namespace salvor

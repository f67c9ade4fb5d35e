// Cloning on the scan pipeline: images of fault disks, partitions and corpus images, the
// image path checks, the last image path, images opened as devices, the ddrescue map and
// the command line.
#include "persist/clone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/config.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "device/sector_reader.h"
#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::FaultDeviceScope;
using test::FaultDisk;

// One clone chunk is kBlock sectors, so 16384 * 512 = 8 MiB = 0x00800000 bytes; the map offsets
// and the CloneExpectedChunks checks below rely on this size.
constexpr uint64_t kBlock = 16384;

// Installs the English text tables for the process, so the GetText lookups in the assertions match
// the messages the clone code shows.
void InstallEnglishTexts() {
  SoftTables tables = test::EnglishTables();
  InstallProcessTables(std::move(tables));
}

// Answers every question with `answer` (and the image path with `image_path`) and
// remembers what it was told.
class RecordingHost : public Host {
 public:
  // Registers itself as the process host for its whole lifetime and unregisters on destruction, so
  // each fixture's host receives the dialogs and messages of its own test.
  RecordingHost() { InstallHost(this); }
  ~RecordingHost() override { InstallHost(nullptr); }
  bool answer = false;
  // When left empty, AskImagePath returns no path; the edition test relies on this for its first
  // scan, which is refused.
  std::optional<std::u16string> image_path;
  std::optional<std::u16string> AskImagePath() override { return image_path; }
  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    // Clone threads can report while the test thread reads Shown or Last, so every access to
    // shown_ takes the lock.
    std::lock_guard<std::mutex> guard(lock_);
    shown_.push_back(text);
    return answer;
  }
  void ShowMessage(const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    shown_.push_back(text);
  }
  std::vector<std::u16string> Shown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  std::u16string Last() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns an empty string when nothing was shown, so a comparison with an expected text fails
    // instead of reading past an empty vector.
    return shown_.empty() ? u"" : shown_.back();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::u16string> shown_;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector, which
// then fails the size checks.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::u16string U16(const fs::path& path) {
  return platform::FromNativePath(path.string());
}

// Byte i of sector lba is (lba * 7 + i + 1) mod 256: lba 0 starts 1, 2, 3 and lba 1 starts 8, 9,
// 10. A sector copied to the wrong offset therefore fails the comparison.
std::vector<uint8_t> Pattern(uint64_t lba) {
  std::vector<uint8_t> sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(lba * 7 + i + 1);
  return sector;
}

class CloneTest : public ::testing::Test {
 protected:
  test::TempDir path_dir_;  // holds this test's last-image-path file

  // Each test gets a fresh job whose last-image-path file lives in its own path_dir_, plus freshly
  // installed texts.
  void SetUp() override {
    InstallEnglishTexts();
    job_ = MakeJob();
    ClearSectorHandlers();
    services_.device_retry_ms = 10;  // a lost device is retried quickly
  }
  // A session that is still running is stopped before the join, so a test that fails early cannot
  // leave clone threads blocked; the text tables from SetUp are reset afterwards.
  void TearDown() override {
    if (session_) {
      if (session_->Running()) session_->Stop();
      session_->Join();
    }
    ResetProcessTables();
  }

  // Polls at most 1200 times every 100 ms, about two minutes. If the session is still running
  // after that, the test records a failure and stops it. The join runs in every case, so no thread
  // outlives the test.
  void RunToEnd() {
    if (!session_) return;
    for (int i = 0; i < 1200 && session_->Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (session_->Running()) {
      ADD_FAILURE() << "the clone threads did not end";
      session_->Stop();
    }
    session_->Join();
  }

  // A job that keeps its last image path in this test's folder, so tests running side by
  // side do not share one file.
  std::shared_ptr<CloneJob> MakeJob(ImageSpaceQueries queries = {}) const {
    return std::make_shared<CloneJob>(std::move(queries), U16(path_dir_.path() / "ClonePath.txt"));
  }

  // Starts a clone of `record`; false when it was refused.
  bool Start(const PartInfo& record) {
    // StartClone gives a null session on refusal; keeping a started one in session_ lets RunToEnd
    // and TearDown wait for it.
    if (auto started = StartClone(record, job_))
      session_ = std::move(started);
    else
      return false;
    return true;
  }

  // StartScan reports through its result and an out pointer. session_ is replaced only when a
  // session was created, so after a refused scan session_ stays empty.
  StartScanResult StartScanOf(const ScanTarget& target) {
    std::shared_ptr<ScanSession> started;
    const StartScanResult result =
        StartScan(kModeDeep, target, results_, settings_, services_, started);
    if (started) session_ = std::move(started);
    return result;
  }

  // Chooses `image` and clones `record` into it.
  CloneOutcome Clone(const PartInfo& record, const fs::path& image) {
    // The image size passed is the whole region, sector_count * 512 bytes, along with the source's
    // device path, which is the path AcceptImagePath checks the image against.
    EXPECT_TRUE(AcceptImagePath(*job_, U16(image), record.sector_count * 512, record.device_path));
    EXPECT_TRUE(Start(record));
    RunToEnd();
    // Read only after RunToEnd has joined the threads, so the outcome is final.
    return job_->Outcome();
  }

  RecordingHost host;
  test::TempDir dir;
  ResultSet results_;
  NextScanSettings settings_;
  ScanServices services_;
  std::shared_ptr<ScanSession> session_;
  std::shared_ptr<CloneJob> job_;
};

// device_sectors is the whole disk while start and count describe the cloned region; a start of 0
// marks the record as a disk, anything else as a table partition.
PartInfo FaultRecord(const std::u16string& path, uint64_t start, uint64_t count, uint64_t device) {
  PartInfo record;
  record.device_path = record.description = path;
  record.start_lba = start;
  record.sector_count = count;
  record.device_sectors = device;
  record.kind = start == 0 ? PartKind::Disk : PartKind::TablePartition;
  record.is_usb = 1;
  return record;
}

// ---- Clones of fault disks ------------------------------------------------------------

TEST_F(CloneTest, FailingSectorsGiveZerosFailedChunksAndBadMapEntries) {
  FaultDeviceScope devices;
  // 4 * 16384 + 100 = 65636 sectors, which makes five chunks: four whole chunks and a last one of
  // 100 sectors.
  const uint64_t sectors = 4 * kBlock + 100;  // a last chunk that is not whole
  auto disk = std::make_shared<FaultDisk>(sectors, "disk");
  for (uint64_t lba : {uint64_t{0}, kBlock + 9, kBlock + 10, 3 * kBlock + 5, sectors - 1})
    disk->PutSector(lba, Pattern(lba).data());
  // Sector kBlock + 10 = 16394 lies in chunk 1, which spans sectors 16384 to 32767. That chunk
  // counts as failed and the other four as read, 4 + 1 = 5 expected.
  disk->FailSector(kBlock + 10);
  devices.Attach(u"/fault/disk", disk);
  const fs::path image = dir / "disk.ZQD";
  const CloneOutcome outcome = Clone(FaultRecord(u"/fault/disk", 0, sectors, sectors), image);

  EXPECT_FALSE(outcome.stopped);
  EXPECT_FALSE(outcome.write_failed);
  EXPECT_EQ(outcome.stats.expected, CloneExpectedChunks(sectors));
  EXPECT_EQ(outcome.stats.read, 4u);
  EXPECT_EQ(outcome.stats.failed, 1u);
  const std::vector<uint8_t> bytes = ReadFile(image);
  // 65636 * 512 = 33605632 bytes, with nothing padded up to a whole chunk.
  ASSERT_EQ(bytes.size(), sectors * 512) << "the image ends where the device ends";
  // The good sector beside the bad one, in the failed chunk, is copied too.
  for (uint64_t lba : {uint64_t{0}, kBlock + 9, 3 * kBlock + 5, sectors - 1})
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + lba * 512, bytes.begin() + lba * 512 + 512),
              Pattern(lba))
        << lba;
  // The one unreadable sector comes out as 512 zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + (kBlock + 10) * 512,
                                 bytes.begin() + (kBlock + 11) * 512),
            std::vector<uint8_t>(512, 0));

  const std::string map = DdrescueMap(outcome);
  // The status line holds the current position 0, the status '+' and pass 1.
  EXPECT_NE(map.find("0x00000000     +               1\n"), std::string::npos) << map;
  // The failed chunk is marked '-' as a whole, even though its good sector was copied. The last
  // three chunks merge into one '+' line: 2 * 0x800000 + 100 * 512 = 0x1000000 + 0xC800 =
  // 0x100C800.
  EXPECT_NE(map.find("0x00000000  0x00800000  +\n"
                     "0x00800000  0x00800000  -\n"
                     "0x01000000  0x0100C800  +\n"),
            std::string::npos)
      << map;
  const fs::path map_file = dir / "disk.map";
  // The written map file must hold exactly the text DdrescueMap returned.
  ASSERT_TRUE(WriteDdrescueMap(U16(map_file), outcome));
  const auto written = ReadFile(map_file);
  EXPECT_EQ(std::string(written.begin(), written.end()), map);

  // The final message: stopped or done, statistics, load hint with the product name, path.
  const std::u16string report = host.Last();
  EXPECT_EQ(report, CloneReport(outcome, U16(image)));
  EXPECT_EQ(report.rfind(GetText(u"CloneDone") + u"\n" + CloneStatsLine(outcome.stats), 0), 0u);
  // 4 chunks read of 5 expected gives 4 * 100 / 5 = 80%.
  EXPECT_NE(report.find(u"80%"), std::u16string::npos) << Utf16ToUtf8(report);
  EXPECT_NE(report.find(SettingValue(u"ProName")), std::u16string::npos);
  EXPECT_NE(report.find(GetText(u"CloneSavePath") + u" " + U16(image)), std::u16string::npos);
  // After a successful clone, the job's last image path is the image just written.
  EXPECT_EQ(LastImagePath(*job_), U16(image));
}

// The partition starts at 2048 and covers 16384 + 1000 = 17384 sectors, so it needs two chunks, on
// a disk of 49152 sectors.
TEST_F(CloneTest, PartitionImageHasZerosBeforeItsFirstSectorAndEndsWithIt) {
  FaultDeviceScope devices;
  const uint64_t device = 3 * kBlock;
  const uint64_t start = 2048, count = kBlock + 1000;
  auto disk = std::make_shared<FaultDisk>(device, "disk");
  // Sectors 0, 2047 and start + count lie outside the region. The zero check and the image length
  // show that none of them is copied.
  for (uint64_t lba : {uint64_t{0}, uint64_t{2047}, start, start + count - 1, start + count})
    disk->PutSector(lba, Pattern(lba).data());
  devices.Attach(u"/fault/disk", disk);
  const fs::path image = dir / "part.ZQD";
  const CloneOutcome outcome = Clone(FaultRecord(u"/fault/disk", start, count, device), image);
  EXPECT_EQ(outcome.stats.read, 2u);
  EXPECT_EQ(outcome.stats.failed, 0u);
  const std::vector<uint8_t> bytes = ReadFile(image);
  // (2048 + 17384) * 512 bytes: the image keeps the partition at its disk offset and stops at its
  // last sector.
  ASSERT_EQ(bytes.size(), (start + count) * 512);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + start * 512, [](uint8_t b) {
    return b == 0;
  })) << "1 MiB of zeros before the partition";
  for (uint64_t lba : {start, start + count - 1})
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + lba * 512, bytes.begin() + lba * 512 + 512),
              Pattern(lba));
  // Outside the region nothing was tried.
  const std::string map = DdrescueMap(outcome);
  // The 2048 * 512 = 0x100000 bytes before the partition are '?', never tried. Both chunks merge
  // into one '+' line of 17384 * 512 = 0x87D000 bytes.
  EXPECT_NE(map.find("0x00000000  0x00100000  ?\n0x00100000  0x0087D000  +\n"), std::string::npos)
      << map;
}

TEST_F(CloneTest, StopEndsTheCloneAsStopped) {
  FaultDeviceScope devices;
  auto disk = std::make_shared<FaultDisk>(64 * kBlock, "disk");
  // Sector kBlock is made to hang, so the clone is still working on chunk 1 when Stop is called
  // right after Start.
  disk->HangSector(kBlock, 200);
  devices.Attach(u"/fault/disk", disk);
  const fs::path image = dir / "stop.ZQD";
  const PartInfo record = FaultRecord(u"/fault/disk", 0, 64 * kBlock, 64 * kBlock);
  ASSERT_TRUE(AcceptImagePath(*job_, U16(image), record.sector_count * 512, record.device_path));
  ASSERT_TRUE(Start(record));
  session_->Stop();
  RunToEnd();
  const CloneOutcome outcome = job_->Outcome();
  EXPECT_TRUE(outcome.stopped);
  // Sixty-four chunks were expected, one per kBlock of the 64 * kBlock sectors; fewer than that
  // were tried.
  EXPECT_LT(outcome.stats.read + outcome.stats.failed, 64u);
  EXPECT_EQ(host.Last().rfind(GetText(u"CloneStopped") + u"\n", 0), 0u);
  EXPECT_NE(DdrescueMap(outcome).find("  ?\n"), std::string::npos);
  // A stopped clone never reads as complete: its rate counts what it was to copy.
  const uint64_t rate = uint64_t{outcome.stats.read} * 100 / outcome.stats.expected;
  EXPECT_LT(rate, 100u);
  EXPECT_NE(host.Last().find(CloneStatsLine(outcome.stats, true)), std::u16string::npos);
  EXPECT_NE(CloneStatsLine(outcome.stats, true).find(Utf8ToUtf16(std::to_string(rate) + "%")),
            std::u16string::npos);
}

// Setting Version to DiskClone and calling AddCloneEdition makes the scan start a clone. The first
// attempt has no image path from the host, so it is refused after the space note.
TEST_F(CloneTest, CloneEditionTurnsAScanIntoACloneAfterTheSpaceNoteAndTheDialog) {
  FaultDeviceScope devices;
  auto disk = std::make_shared<FaultDisk>(2 * kBlock, "disk");
  disk->PutSector(5, Pattern(5).data());
  devices.Attach(u"/fault/disk", disk);
  SoftTables tables = test::EnglishTables();
  tables.base.Set(u"Version", u"DiskClone");
  tables.base.MarkLoaded();
  InstallProcessTables(std::move(tables));
  AddCloneEdition(services_, job_);
  const PartInfo record = FaultRecord(u"/fault/disk", 0, 2 * kBlock, 2 * kBlock);

  EXPECT_EQ(StartScanOf(ScanTarget::Entry(record)), StartScanResult::kRefused);
  EXPECT_FALSE(session_);
  ASSERT_FALSE(host.Shown().empty());
  // Only the first eight characters of the CloneNeedSpace text are compared against the first
  // message shown.
  EXPECT_EQ(host.Shown().front().rfind(GetText(u"CloneNeedSpace").substr(0, 8), 0), 0u);

  const fs::path image = dir / "edition.ZQD";
  host.image_path = U16(image);
  EXPECT_EQ(StartScanOf(ScanTarget::Entry(record)), StartScanResult::kStarted);
  RunToEnd();
  const auto bytes_out = ReadFile(image);
  // 2 * kBlock sectors make two chunks, matching the read count checked below.
  ASSERT_EQ(bytes_out.size(), 2 * kBlock * 512);
  EXPECT_EQ(std::vector<uint8_t>(bytes_out.begin() + 5 * 512, bytes_out.begin() + 6 * 512),
            Pattern(5));
  EXPECT_EQ(host.Last().rfind(GetText(u"CloneDone"), 0), 0u);
  EXPECT_EQ(job_->ImagePath(), U16(image));
  EXPECT_EQ(job_->Outcome().stats.read, 2u);
}

TEST_F(CloneTest, TwoJobsKeepTheirOwnPathsFilesAndOutcomes) {
  FaultDeviceScope devices;
  auto disk = std::make_shared<FaultDisk>(kBlock, "disk");
  devices.Attach(u"/fault/disk", disk);
  test::TempDir other_dir;
  // The second job has its own path file in another folder, so accepting a path for it must not
  // touch job_.
  const auto other =
      std::make_shared<CloneJob>(ImageSpaceQueries{}, U16(other_dir.path() / "ClonePath.txt"));
  const PartInfo record = FaultRecord(u"/fault/disk", 0, kBlock, kBlock);
  // This call has no device path; other is never started, so its outcome stays empty.
  ASSERT_TRUE(AcceptImagePath(*other, U16(dir / "other.ZQD"), 512));
  const CloneOutcome outcome = Clone(record, dir / "mine.ZQD");

  EXPECT_EQ(outcome.stats.read, 1u);
  EXPECT_EQ(job_->ImagePath(), U16(dir / "mine.ZQD"));
  EXPECT_EQ(other->ImagePath(), U16(dir / "other.ZQD"));
  EXPECT_EQ(LastImagePath(*job_), U16(dir / "mine.ZQD"));
  EXPECT_EQ(LastImagePath(*other), U16(dir / "other.ZQD"));
  EXPECT_EQ(other->Outcome().stats.expected, 0u) << "the other job cloned nothing";
  EXPECT_TRUE(other->Outcome().chunk_state.empty());
}

// ---- Image path checks ------------------------------------------------------------------

TEST_F(CloneTest, FreeSpaceNeedsTheMarginAndTheLargerOneOnTheProgramsFileSystem) {
  struct Case {
    bool program_fs;
    uint64_t free;
    bool accepted;
  };
  // The region is 100 MiB. On another file system, free space of exactly region + 500 MiB
  // (0x1F400000) passes and one byte less is refused. On the program's file system, that same
  // amount is refused, while region + 0x38800000 passes.
  const uint64_t region = 100 << 20;
  const Case cases[] = {
      {false, region + 0x1F400000, true},
      {false, region + 0x1F400000 - 1, false},
      {true, region + 0x1F400000, false},
      {true, region + 0x38800000, true},
  };
  host.answer = true;
  for (const Case& c : cases) {
    // An accepted case may leave the file behind; removing it keeps the next case from meeting an
    // existing file.
    fs::remove(dir / "space.ZQD");
    // The two queries report the free bytes and whether the path is on the program's file system;
    // both capture the current case by reference.
    const auto job =
        MakeJob({[&](std::u16string_view) { return std::optional<uint64_t>(c.free); },
                 [&](std::u16string_view) { return std::optional<bool>(c.program_fs); }});
    const fs::path image = dir / "space.ZQD";
    EXPECT_EQ(AcceptImagePath(*job, U16(image), region), c.accepted)
        << c.program_fs << " " << c.free;
    if (!c.accepted) {
      EXPECT_EQ(host.Last(), GetText(u"CloneNoSpace"));
      EXPECT_FALSE(fs::exists(image)) << "a refused path leaves no file behind";
    }
  }
  // A free-space query that yields no value gives ClonePathInvalid, not CloneNoSpace.
  const auto unknown = MakeJob({[](std::u16string_view) { return std::optional<uint64_t>(); }, {}});
  EXPECT_FALSE(AcceptImagePath(*unknown, U16(dir / "nospace.ZQD"), region));
  EXPECT_EQ(host.Last(), GetText(u"ClonePathInvalid"));
}

TEST_F(CloneTest, ExistingFilesFoldersAndTheSourceItselfAreRefused) {
  const fs::path existing = dir / "old.ZQD";
  // The file holds 4 bytes, which the size checks below use to show it was left untouched.
  std::ofstream(existing) << "keep";
  host.answer = false;  // "No" to overwriting
  EXPECT_FALSE(AcceptImagePath(*job_, U16(existing), 512));
  EXPECT_EQ(host.Last(), GetText(u"CloneOverwrite"));
  EXPECT_EQ(ReadFile(existing).size(), 4u);

  host.answer = true;
  EXPECT_FALSE(AcceptImagePath(*job_, U16(dir.path()), 512));
  EXPECT_EQ(host.Last(), GetText(u"CloneCreateFailed"));
  // Even with a yes to overwriting, an image path equal to the source's device path is refused.
  EXPECT_FALSE(AcceptImagePath(*job_, U16(existing), 512, U16(existing)));
  EXPECT_EQ(host.Last(), GetText(u"CloneCreateFailed"));
  EXPECT_EQ(ReadFile(existing).size(), 4u) << "the source is never emptied";
  EXPECT_FALSE(AcceptImagePath(*job_, u"/dev/null", 512));
  EXPECT_FALSE(AcceptImagePath(*job_, U16(dir / "missing" / "x.ZQD"), 512));
  EXPECT_EQ(host.Last(), GetText(u"CloneCreateFailed"));
}

TEST(ClonePathTest, LastPathNeedsThreeTo518BytesAndAnAbsolutePath) {
  // Encodes each UTF-16 unit low byte first, the little-endian layout ParseClonePath is fed.
  auto bytes = [](const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
  };
  struct Case {
    std::u16string text;
    bool accepted;
  };
  // Accepted paths are absolute, in either the slash or the drive-letter form, and take 3 to 518
  // bytes; "/" has only 2 bytes and 259 'a's with the slash make 520.
  const Case cases[] = {
      {u"/mnt/backup/disk.ZQD", true},
      {u"D:\\disk.ZQD", true},
      {u"disk.ZQD", false},
      {u"/", false},                              // 2 bytes
      {u"/" + std::u16string(258, u'a'), true},   // 518 bytes
      {u"/" + std::u16string(259, u'a'), false},  // 520 bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseClonePath(bytes(c.text)).has_value(), c.accepted) << Utf16ToUtf8(c.text);
  EXPECT_EQ(ParseClonePath(bytes(u"/a/b.ZQD")), u"/a/b.ZQD");
}

TEST_F(CloneTest, ImagesOpenAsDevicesFromEightMebibytes) {
  const fs::path small = dir / "small.ZQD", exact = dir / "exact.ZQD";
  // The comma expression creates an empty file with a temporary stream and then hands the path to
  // resize_file.
  fs::resize_file((std::ofstream(small), small), 7 << 20);
  fs::resize_file((std::ofstream(exact), exact), 8 << 20);
  PartInfo record;
  std::u16string error;
  EXPECT_FALSE(OpenImageAsDevice(U16(small), record, error));
  EXPECT_EQ(error, GetText(u"ImgTooSmall"));
  EXPECT_FALSE(OpenImageAsDevice(U16(dir / "none.ZQD"), record, error));
  EXPECT_EQ(error, GetText(u"OpenFileFailed"));
  ASSERT_TRUE(OpenImageAsDevice(U16(exact), record, error));
  EXPECT_EQ(record.kind, PartKind::Image);
  EXPECT_EQ(record.disk_number, 99u);
  EXPECT_EQ(record.description, u"exact.ZQD");
  EXPECT_EQ(record.disk_description, u"exact.ZQD");
  EXPECT_EQ(record.device_path, U16(exact));
  EXPECT_EQ(record.target_path, U16(exact));
  // 8 MiB / 512 = 16384 sectors, exactly one chunk, as the next check shows.
  EXPECT_EQ(record.sector_count, 16384u);
  EXPECT_EQ(record.device_sectors, 16384u);
  EXPECT_EQ(record.is_usb, 1u);
  EXPECT_EQ(record.start_lba, 0u);
  EXPECT_EQ(CloneExpectedChunks(16384), 1u);
  EXPECT_EQ(CloneExpectedChunks(2 * 16384), 2u);
  // 32770 sectors are two whole chunks plus 2 sectors, rounded up to 3.
  EXPECT_EQ(CloneExpectedChunks(16385 * 2), 3u);
}

// ---- Corpus images, the command line and loop devices -----------------------------------

struct PartitionKey {
  uint64_t start, sectors;
  FsType fs;
  // Orders by start, then size, then file system, so sorted lists from two scans can be compared
  // with ==.
  bool operator<(const PartitionKey& o) const {
    return std::tie(start, sectors, fs) < std::tie(o.start, o.sectors, o.fs);
  }
  bool operator==(const PartitionKey&) const = default;
};

// Runs a deep scan of an image file, waits up to two minutes, and returns its non-carved
// partitions sorted. It also fills files with each result slot's file total, in slot order.
std::vector<PartitionKey> ScanPartitions(const fs::path& image, std::vector<uint32_t>& files) {
  ResultSet results;
  NextScanSettings settings;
  std::shared_ptr<ScanSession> session;
  EXPECT_EQ(StartScan(kModeDeep, ScanTarget::Image(U16(image)), results, settings, ScanServices{},
                      session),
            StartScanResult::kStarted);
  // If no session was created, the result is an empty list and files is left unchanged.
  if (!session) return {};
  for (int i = 0; i < 1200 && session->Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  session->Join();
  std::vector<PartitionKey> out;
  for (const auto& p : session->partitions)
    if (p.fs_type != FsType::Carved) out.push_back({p.start_lba, p.sector_count, p.fs_type});
  std::sort(out.begin(), out.end());
  files.clear();
  for (const auto& slot : results.Slots())
    files.push_back(slot->nodes ? slot->nodes->file_total : 0);
  return out;
}

TEST_F(CloneTest, ScanOfTheImageFindsWhatTheScanOfTheSourceFinds) {
  SALVOR_REQUIRE_CORPUS();
  const auto source = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir.path());
  ASSERT_TRUE(source);
  test::UnchangedGuard unchanged(*source);
  const fs::path image = dir / "fat32.ZQD";
  std::u16string error;
  PartInfo record;
  // Opening the source file as a device gives a record that Clone can copy like a disk.
  ASSERT_TRUE(OpenImageAsDevice(U16(*source), record, error));
  const CloneOutcome outcome = Clone(record, image);
  EXPECT_EQ(outcome.stats.failed, 0u);
  // Equal SHA-256 hashes show the clone is byte for byte identical to the source.
  EXPECT_EQ(test::Sha256File(image), test::Sha256File(*source));

  std::vector<uint32_t> source_files, image_files;
  const auto from_source = ScanPartitions(*source, source_files);
  const auto from_image = ScanPartitions(image, image_files);
  EXPECT_FALSE(from_source.empty());
  EXPECT_EQ(from_image, from_source);
  EXPECT_EQ(image_files, source_files);
}

TEST_F(CloneTest, CommandLineClonesAnImageAndWritesTheMap) {
  SALVOR_REQUIRE_CORPUS();
  const auto source = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir.path());
  ASSERT_TRUE(source);
  test::UnchangedGuard unchanged(*source);
  const fs::path image = dir / "cli.ZQD", map = dir / "cli.map";
  // Standard error goes to err.txt, and its text is printed when the exit code is not zero.
  ASSERT_EQ(test::RunCommand(std::string(SALVOR_RUNTIME_DIR) + "/salvor clone --map '" +
                             map.string() + "' '" + source->string() + "' '" + image.string() +
                             "' 2>'" + (dir / "err.txt").string() + "'"),
            0)
      << Text(ReadFile(dir / "err.txt"));
  EXPECT_EQ(test::Sha256File(image), test::Sha256File(*source));
  const auto text = ReadFile(map);
  // The whole source appears as one good line, starting at 0 with size 0x04000000.
  EXPECT_NE(std::string(text.begin(), text.end()).find("0x00000000  0x04000000  +\n"),
            std::string::npos);
  // An existing image is not overwritten without a yes on a terminal.
  EXPECT_NE(
      test::RunCommand(std::string(SALVOR_RUNTIME_DIR) + "/salvor clone '" + source->string() +
                       "' '" + image.string() + "' </dev/null 2>/dev/null"),
      0);
  EXPECT_EQ(test::Sha256File(image), test::Sha256File(*source));
}

TEST_F(CloneTest, LoopDeviceClonesByteForByte) {
  SALVOR_REQUIRE_CORPUS();
  if (!test::ToolAvailable("losetup")) GTEST_SKIP() << "losetup is not installed";
  const auto source = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir.path());
  ASSERT_TRUE(source);
  test::UnchangedGuard unchanged(*source);
  const fs::path name_file = dir / "loop.txt";
  // -f --show -r attaches the source read-only to a free loop device and prints that device's name
  // into name_file.
  if (test::RunCommand("losetup -f --show -r '" + source->string() + "' > '" + name_file.string() +
                       "' 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot attach a loop device here";
  std::string loop;
  std::ifstream(name_file) >> loop;
  // Skips unless the printed name starts with /dev/loop.
  if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "cannot attach a loop device here";
  // The destructor detaches the loop device when the test leaves by any path, including a failed
  // assertion.
  struct Detach {
    std::string loop;
    ~Detach() { test::RunCommand("losetup -d " + loop + " >/dev/null 2>&1"); }
  } detach{loop};
  const fs::path image = dir / "loop.ZQD";
  EXPECT_EQ(test::RunCommand(std::string(SALVOR_RUNTIME_DIR) + "/salvor clone " + loop + " '" +
                             image.string() + "' 2>'" + (dir / "err.txt").string() + "'"),
            0)
      << Text(ReadFile(dir / "err.txt"));
  // Cloning through the loop device must give the same bytes as the source file.
  EXPECT_EQ(test::Sha256File(image), test::Sha256File(*source));
}

}  // namespace
}  // namespace salvor

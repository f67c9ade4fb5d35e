// The scan pipeline end to end on fault-injecting disks: schedule, ring, pause, stop,
// device loss, failed reads, the start refusals and the partitions a target lists.
#include "scan/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/host.h"
#include "base/texts.h"
#include "base/threads.h"
#include "device/sector_builders.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_relocate.h"
#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/real_partitions.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::FaultDeviceScope;
using test::FaultDisk;

// Sectors per scan block; block starts are multiples of it, so 16384 is the second block and 65536
// the fifth, and BlockMap indexes blocks by lba / kBlock (65536 is index 4).
constexpr uint64_t kBlock = 16384;

// Installs the English tables for the whole process so GetText resolves the keys the tests compare
// against; fixture TearDown, or the test itself, undoes it with ResetProcessTables.
void InstallEnglishTexts() {
  SoftTables tables = test::EnglishTables();
  InstallProcessTables(std::move(tables));
}

// Remembers what the scan told the user and the main window; worker threads call it.
class RecordingHost : public Host {
 public:
  // Registers itself as the process host for its lifetime; the destructor installs null so the
  // host is not left pointing at a destroyed object.
  RecordingHost() { InstallHost(this); }
  ~RecordingHost() override { InstallHost(nullptr); }

  // Scan events by name, in the order they came.
  enum class Event { kEndProcessingStarts, kDeviceLost, kScanFinished };
  // Runs after each recorded event, outside the lock, so a callback may call Count or Shown
  // (std::mutex is not recursive) or act on a disk from the worker thread.
  std::function<void(Event event)> on_event;

  // Records the text and answers every dialog with false; the other two strings are ignored.
  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    std::lock_guard<std::mutex> guard(lock_);
    dialogs_.push_back(text);
    return false;
  }
  void ShowMessage(const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    shown_.push_back(text);
  }
  void EndProcessingStarts() override { Record(Event::kEndProcessingStarts); }
  void DeviceLost() override { Record(Event::kDeviceLost); }
  void ScanFinished() override { Record(Event::kScanFinished); }

  // Returns a copy taken under the lock, so a test can iterate it while workers keep adding
  // messages.
  std::vector<std::u16string> Shown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shown_;
  }
  size_t Count(Event event) const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  // The inner scope releases the lock before on_event runs; calling on_event while holding it
  // would deadlock any callback that reads the counts.
  void Record(Event event) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    }
    if (on_event) on_event(event);
  }

  // Mutable so the const getters can lock it.
  mutable std::mutex lock_;
  std::vector<std::u16string> shown_;
  std::vector<std::u16string> dialogs_;
  std::vector<Event> events_;
};

// Records the blocks it examines; `on_block` runs after each (on the handling thread),
// with the scan the block belongs to.
class RecordingHandler : public SectorHandler {
 public:
  // Called once per finished block on the handling thread; tests use it to slow the examiner, stop
  // or pause the scan, or pull a device away at a chosen block.
  std::function<void(uint64_t lba, ScanSession& session)> on_block;

  // Only sectors whose first byte is non-zero are recorded, so on a disk whose other sectors start
  // with zero, Marked holds just the sectors a test wrote with a mark.
  void Sector(const uint8_t* sector, uint64_t lba, BlockContext&) override {
    if (sector[0] == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    marked_.insert(lba);
  }
  // Appends the block start before calling on_block, and calls on_block only when the block
  // carries a session, since the callback needs one.
  void BlockDone(BlockContext& block) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      blocks_.push_back(block.lba);
    }
    if (on_block && block.session) on_block(block.lba, *block.session);
  }
  std::vector<uint64_t> Blocks() const {
    std::lock_guard<std::mutex> guard(lock_);
    return blocks_;
  }
  // The sectors seen with a non-zero first byte.
  std::set<uint64_t> Marked() const {
    std::lock_guard<std::mutex> guard(lock_);
    return marked_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<uint64_t> blocks_;
  std::set<uint64_t> marked_;
};

// Starts of `count` consecutive blocks, e.g. BlockStarts(0, 4) gives {0, 16384, 32768, 49152}.
std::vector<uint64_t> BlockStarts(uint64_t first, uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(first + i * kBlock);
  return out;
}

// A whole-disk record: path doubles as description and sector_count equals device_sectors, so with
// start_lba left at its default the scan covers the entire device.
PartInfo DiskRecord(const std::u16string& path, uint64_t sectors) {
  PartInfo record;
  record.device_path = record.description = path;
  record.sector_count = record.device_sectors = sectors;
  record.kind = PartKind::Disk;
  return record;
}

class PipelineTest : public ::testing::Test {
 protected:
  // Clearing handlers here keeps registrations from an earlier test from examining this test's
  // blocks.
  void SetUp() override {
    InstallEnglishTexts();
    ClearSectorHandlers();
  }
  // A running session is stopped before Join, otherwise Join would wait for a scan a failed
  // assertion left behind; handlers, the FAT32 allocation loader and the text tables are then
  // reset so nothing leaks into the next test.
  void TearDown() override {
    if (session_) {
      if (session_->Running()) session_->Stop();
      session_->Join();
    }
    ClearSectorHandlers();
    SetAllocationInfoLoader(FsType::Fat32, {});
    ResetProcessTables();
  }

  // Registered at the structures stage; the shared pointer lets the test read the records while
  // the pipeline still holds the handler.
  std::shared_ptr<RecordingHandler> AddRecorder() {
    auto handler = std::make_shared<RecordingHandler>();
    RegisterSectorHandler(HandlerStage::kStructures, handler);
    return handler;
  }

  // Waits for both threads; a scan that does not end within a minute is a hang.
  void RunToEnd() {
    // Polls at most 600 times 100 ms, the one-minute limit.
    if (!session_) return;
    for (int i = 0; i < 600 && session_->Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // On timeout the failure is recorded and the scan stopped, so the Join below can return
    // instead of hanging the run.
    if (session_->Running()) {
      ADD_FAILURE() << "the scan threads did not end";
      session_->Stop();
    }
    session_->Join();
  }

  // `started` is filled only when a session is created, so a refusal leaves session_ as it was;
  // the short retry interval keeps the device-loss test fast.
  StartScanResult Start(uint32_t mode, const ScanTarget& target) {
    std::shared_ptr<ScanSession> started;
    ScanServices services;
    services.device_retry_ms = 10;  // a lost device is retried quickly
    const StartScanResult result =
        StartScan(mode, target, results_, settings_, services, started);
    if (started) session_ = started;
    return result;
  }

  // Expects the scan to start, waits for both threads and returns the session.
  std::shared_ptr<ScanSession> Scan(uint32_t mode, const PartInfo& record) {
    EXPECT_EQ(Start(mode, ScanTarget::Entry(record)), StartScanResult::kStarted);
    RunToEnd();
    return session_;
  }

  FaultDeviceScope& devices() { return *devices_; }
  // Real files are opened only once the fault disks are gone.
  void UseRealFiles() { devices_.reset(); }

  RecordingHost host;
  // Built in place for every test, so fault disks can be attached from the start; UseRealFiles
  // resets it, after which devices() must not be called.
  std::optional<FaultDeviceScope> devices_{std::in_place};
  ResultSet results_;
  NextScanSettings settings_;
  std::shared_ptr<ScanSession> session_;
};

// ---- Schedule -------------------------------------------------------------------------

std::vector<uint64_t> DrainScheduler(BlockScheduler& scheduler) {
  // NextBlock returns an empty optional once the queue and sweep are exhausted.
  std::vector<uint64_t> out;
  while (auto lba = scheduler.NextBlock()) out.push_back(*lba);
  return out;
}

// The target's sectors 100..20099 lie in blocks 0 and 16384: the queued 16384 comes first, the
// sweep then gives only 0, and 65536 (block 4) lies past the range, so it is neither handed out
// nor marked.
TEST(ScheduleTest, RangeIsAlignedDownAtBothEndsAndEachBlockIsHandedOutOnce) {
  PartInfo device = DiskRecord(u"d", 100000);
  device.start_lba = 100;
  device.sector_count = 20000;
  BlockMap map;
  // The map spans the whole device, not only the scan range, so block indices are device-wide.
  map.Reset(device.device_sectors);
  RequestQueue queue;
  queue.Push(16384);  // requested and also in the sweep: read once
  queue.Push(65536);  // outside the range: skipped
  // With true the scheduler sweeps the range after the queue; the quick-scan test passes false and
  // gets only queued blocks.
  BlockScheduler scheduler(map, queue, SweepRangeOf(device), true);
  EXPECT_EQ(DrainScheduler(scheduler), (std::vector<uint64_t>{16384, 0}));
  EXPECT_EQ(map.Get(0), BlockMap::kTaken);
  EXPECT_EQ(map.Get(4), BlockMap::kNotRead);
}

// Range 0..100000 with priority 99500+1000: the end is cut to 100000, leaving 500; a start of
// 200000 is moved to the range end with size 0.
TEST(ScheduleTest, PriorityRangeIsClampedIntoTheScanRangeAndReadFirst) {
  ScanSettings s;
  s.scan_start = 0;
  s.scan_size = 100000;
  s.priority_start = 99500;
  s.priority_size = 1000;
  ClampPriority(s);
  EXPECT_EQ(s.priority_start, 99500u);
  EXPECT_EQ(s.priority_size, 500u);
  s.priority_start = 200000;
  ClampPriority(s);
  EXPECT_EQ(s.priority_start, 100000u);
  EXPECT_EQ(s.priority_size, 0u);

  PartInfo device = DiskRecord(u"d", 100000);
  s.priority_start = 50000;
  s.priority_size = 20000;
  RequestQueue queue;
  // Priority 50000..69999 aligns down to blocks 49152 (50000/16384 = 3) and 65536 (69999/16384 =
  // 4); the sweep then skips those two and gives 0, 16384, 32768, 81920 and 98304, the last block
  // of 100000 sectors.
  BuildSchedule(device, s, kModeDeep, std::nullopt, queue);
  EXPECT_EQ(queue.Snapshot(), (std::vector<uint64_t>{49152, 65536}));
  BlockMap map;
  map.Reset(device.device_sectors);
  BlockScheduler scheduler(map, queue, SweepRangeOf(device), true);
  EXPECT_EQ(DrainScheduler(scheduler),
            (std::vector<uint64_t>{49152, 65536, 0, 16384, 32768, 81920, 98304}));
}

// Samples are one per 0x200000 sectors (one GiB of 512-byte sectors), so 0x60000000 sectors give
// 0x300 and a 0x40000000-sector USB disk 0x200.
TEST(ScheduleTest, SamplingPassOnlyForWholeLargeDisks) {
  struct Case {
    uint64_t sectors;
    uint64_t start;
    uint32_t usb;
    size_t samples;
  };
  const Case cases[] = {
      {0x60000000, 0, 0, 0x300},  // above 0x5DC00000: one block per GiB
      {0x40000000, 0, 0, 0},      // fixed disk below the threshold
      {0x40000000, 0, 1, 0x200},  // USB disks sample from 0x32000000 up
      {0x60000000, 2048, 0, 0},   // not from sector 0: not a whole-disk scan
  };
  for (const auto& c : cases) {
    PartInfo device = DiskRecord(u"d", c.sectors);
    device.start_lba = c.start;
    device.sector_count = c.sectors - c.start;
    device.is_usb = c.usb;
    RequestQueue queue;
    BuildSchedule(device, ScanSettings{}, kModeDeep, std::nullopt, queue);
    const auto queued = queue.Snapshot();
    EXPECT_EQ(queued.size(), c.samples) << std::hex << c.sectors;
    // Sample i must be the start of the i-th GiB, in ascending order.
    for (size_t i = 0; i < queued.size(); ++i) EXPECT_EQ(queued[i], i * 0x200000);
  }
}

TEST(ScheduleTest, QuickScanReadsOnlyWhatTheFileSystemAccepts) {
  PartInfo volume = DiskRecord(u"v", 10 * kBlock);
  volume.kind = PartKind::Volume;
  volume.fs_type = FsType::Fat32;
  RequestQueue queue;
  // No allocation information: only the priority range, none by default.
  BuildSchedule(volume, ScanSettings{}, kModeDeleted, std::nullopt, queue);
  BlockMap map;
  map.Reset(volume.device_sectors);
  BlockScheduler none(map, queue, SweepRangeOf(volume), false);
  EXPECT_EQ(DrainScheduler(none), std::vector<uint64_t>{});

  AllocationInfo info;
  info.accept_block = [](uint64_t lba) { return lba == 0 || lba == 3 * kBlock; };
  // The scheduler gets no allocation info, so the accepted blocks reach it only through the queue
  // BuildSchedule fills; reusing the map works because the first drain took no block.
  BuildSchedule(volume, ScanSettings{}, kModeDeleted, info, queue);
  BlockScheduler quick(map, queue, SweepRangeOf(volume), false);
  EXPECT_EQ(DrainScheduler(quick), (std::vector<uint64_t>{0, 3 * kBlock}));
}

// Eight Puts fill the ring; the ninth fails and AcquireWrite returns null because every slot is
// occupied.
TEST(BlockRingTest, EightSlotsInOrderAndTheWriterNeverTouchesTheSlotBeingRead) {
  BlockRing ring;
  std::vector<uint8_t> block(kScanBlockBytes);
  for (uint64_t i = 0; i < 8; ++i) {
    // The trailer carries the block's LBA, read back with BlockLba to check order.
    SetBlockTrailer(block.data(), i * kBlock, true);
    EXPECT_TRUE(ring.Put(block.data()));
  }
  EXPECT_FALSE(ring.Put(block.data()));
  EXPECT_EQ(ring.AcquireWrite(), nullptr);
  // AcquireRead hands out the oldest slot (LBA 0) without freeing it; the slot is reused only
  // after ReleaseRead.
  const uint8_t* reading = ring.AcquireRead();
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(BlockLba(reading), 0u);
  EXPECT_EQ(ring.AcquireWrite(), nullptr);  // the slot under examination is still in use
  ring.ReleaseRead();
  uint8_t* next = ring.AcquireWrite();
  ASSERT_NE(next, nullptr);
  SetBlockTrailer(next, 8 * kBlock, true);
  ring.CommitWrite();
  // The freed slot took LBA 8·kBlock, so Take returns blocks 1..8 in write order and then reports
  // empty.
  for (uint64_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(ring.Take(block.data()));
    EXPECT_EQ(BlockLba(block.data()), i * kBlock);
  }
  EXPECT_FALSE(ring.Take(block.data()));
  EXPECT_EQ(ring.Count(), 0u);
}

// ---- Settings and requests ------------------------------------------------------------

TEST(ScanSettingsTest, LaterScansKeepOptionsButTakeTheNewRange) {
  // Settings remembered by one NextScanSettings carry over to its later scans; the type selection
  // chosen before any scan is kept alongside the first-scan defaults.
  NextScanSettings next;
  PartInfo first = DiskRecord(u"a", 1000000);
  TypeSelection pictures{};
  pictures.flags[44] = 1;
  next.SetTypes(pictures);  // chosen before the first scan, kept with its defaults
  ScanSettings s = next.For(kModeDeleted, first);
  EXPECT_EQ(s.cluster_aligned, 1);
  EXPECT_EQ(s.show_all_files, 2);
  EXPECT_EQ(s.types, pictures);
  s.remove_duplicates = 1;
  s.priority_start = 5000;
  s.priority_size = 100;
  next.Set(s);
  PartInfo second = DiskRecord(u"b", 1000000);
  second.start_lba = 2048;
  second.sector_count = 2000;
  // Another front end's settings are its own: its first scan gets the defaults.
  NextScanSettings other;
  const ScanSettings fresh = other.For(kModeDeep, second);
  EXPECT_EQ(fresh, FirstScanSettings(kModeDeep, second));
  EXPECT_TRUE(fresh.types.AllSelected());
  // Options persist but the range follows the new target 2048+2000; the old priority 5000 lies
  // past its end and comes back as the new start with size 0, not the range end ClampPriority
  // gives above.
  const ScanSettings later = next.For(kModeDeep, second);
  EXPECT_EQ(later.types, pictures);
  EXPECT_EQ(later.remove_duplicates, 1);
  EXPECT_EQ(later.scan_start, 2048u);
  EXPECT_EQ(later.scan_size, 2000u);
  EXPECT_EQ(later.priority_start, 2048u);  // the old range lies outside the new target
  EXPECT_EQ(later.priority_size, 0u);
}

TEST(ScanSettingsTest, DialogFieldsAreCheckedWhileTypingAndOnOk) {
  InstallEnglishTexts();
  // Empty and up to 12 digits pass while typing; a 13th digit is refused.
  EXPECT_TRUE(ValidNumberField(u""));
  EXPECT_TRUE(ValidNumberField(u"123456789012"));
  EXPECT_FALSE(ValidNumberField(u"1234567890123"));
  EXPECT_EQ(TypingError(SettingsField::kScanSize, u"1234567890123"), GetText(u"ScanRangeErr"));
  EXPECT_EQ(TypingError(SettingsField::kScanStart, u"12a"), GetText(u"ScanLbaErr"));
  // 4194304 sectors of 512 bytes are 2 GiB; 999 sectors round down to 0.
  EXPECT_EQ(FieldGibText(u"4194304"), u"2(GB)");
  EXPECT_EQ(FieldGibText(u"999"), u"0(GB)");

  // The first fields are refused with the scan-size text; then a scan size of 20000 with a
  // priority 19500+1000 running past it is accepted, the priority size clipped to the 500 that
  // fits.
  SettingsFieldTexts fields{u"0", u"1234", u"0", u"0"};
  EXPECT_EQ(CheckFieldsOnOk(fields), GetText(u"ScanSizeErr"));
  fields.scan_size = u"20000";
  fields.priority_start = u"19500";
  fields.priority_size = u"1000";
  ScanSettings current;
  current.analyze_gpt = 2;  // locked: the dialog never changes it
  OptionChecks checks;
  // Every option box checked, which is why remove_duplicates comes back as 1.
  checks.checked.fill(true);
  const auto accepted = AcceptSettingsDialog(current, fields, checks);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->priority_size, 500u);
  EXPECT_EQ(accepted->analyze_gpt, 2);
  EXPECT_EQ(accepted->remove_duplicates, 1);
  // Not a fixture test, so the tables installed above are reset here.
  ResetProcessTables();
}

TEST(ScanSettingsTest, FileTypePageCategoryFlagsFollowTheirTypes) {
  // The lookup returns each key as its own text, so no tables are needed.
  const Catalogue catalogue([](std::u16string_view key) { return std::u16string(key); });
  FileTypePage page(catalogue, TypeSelection::AllOn());
  const auto& photo = *std::find_if(page.Items().begin(), page.Items().end(),
                                    [](const auto& c) { return c.id == kCategoryPhoto; });
  ASSERT_GE(photo.types.size(), 2u);
  EXPECT_EQ(page.CategoryFlag(kCategoryPhoto), 1u);
  // Flag 1 means all of a category's types are on, 2 some and 0 none: unticking one type gives 2,
  // clicking the category then selects all (1) and clicking again clears it (0).
  page.ClickType(photo.types[0].code);
  EXPECT_EQ(page.CategoryFlag(kCategoryPhoto), 2u);
  page.ClickCategory(kCategoryPhoto);  // partly checked -> all selected
  EXPECT_EQ(page.CategoryFlag(kCategoryPhoto), 1u);
  page.ClickCategory(kCategoryPhoto);
  EXPECT_EQ(page.CategoryFlag(kCategoryPhoto), 0u);
  EXPECT_FALSE(page.Selection().AllSelected());
}

// `gib << 21` turns GiB into 512-byte sectors; the cases show unknown memory always allows, 500
// MiB covers up to 519 GiB, 1000 up to 1199, 1001 up to 2299, and 2300 GiB is refused even with
// 64000 MiB.
TEST(ScanRequestTest, ClassificationNeedsMemoryForLargeDevices) {
  struct Case {
    std::optional<uint64_t> available_mib;
    uint64_t gib;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, 5000, true}, {500, 519, true},   {500, 520, false},    {1000, 1199, true},
      {1000, 1200, false},        {1001, 2299, true}, {64000, 2300, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyAllowedFor(c.available_mib, c.gib << 21), c.allowed) << c.gib;
}

// Names and digits both parse; "7" is past the six modes and a capitalised "Deep" is not a name it
// accepts.
TEST(ScanRequestTest, ModeNamesAndDeviceViews) {
  EXPECT_EQ(ParseModeName("lost-partition"), kModeLostPartition);
  EXPECT_EQ(ParseModeName("2"), kModeDeleted);
  EXPECT_EQ(ParseModeName("7"), std::nullopt);
  EXPECT_EQ(ParseModeName("Deep"), std::nullopt);
  const uint32_t views[] = {4, 1, 1, 3, 1, 2};
  // For each of modes 1..6 the device view matches the table and ModeName round-trips through
  // ParseModeName.
  for (uint32_t mode = 1; mode <= 6; ++mode) {
    EXPECT_EQ(ModeDeviceView(mode), views[mode - 1]);
    EXPECT_EQ(ParseModeName(ModeName(mode)), mode);
  }
}

// Quick modes keep their mode only on a Volume with a known file system and a non-zero byte 13 in
// its boot sector; every other kind, or a zero there, falls back to a deep scan, while the
// lost-partition mode stays as asked on a disk.
TEST(ScanRequestTest, QuickModesNeedAVolumeWithAUsableBootSector) {
  struct Case {
    PartKind kind;
    FsType fs;
    uint8_t byte13;
    uint32_t mode;
    uint32_t expected;
  };
  const Case cases[] = {
      {PartKind::Volume, FsType::Fat32, 8, kModeDeleted, kModeDeleted},
      {PartKind::Volume, FsType::Fat32, 0, kModeDeleted, kModeDeep},
      {PartKind::Volume, FsType::None, 8, kModeRecycleBin, kModeDeep},
      {PartKind::Disk, FsType::Ntfs, 8, kModeDeleted, kModeDeep},
      {PartKind::Region, FsType::Ntfs, 8, kModeRecycleBin, kModeDeep},
      {PartKind::TablePartition, FsType::Fat32, 8, kModeDeleted, kModeDeep},
      {PartKind::Image, FsType::None, 0, kModeFormatted, kModeDeep},
      {PartKind::Disk, FsType::None, 0, kModeLostPartition, kModeLostPartition},
  };
  for (const auto& c : cases) {
    PartInfo record;
    record.kind = c.kind;
    record.fs_type = c.fs;
    record.boot_sector[13] = c.byte13;
    EXPECT_EQ(EffectiveScanMode(c.mode, record), c.expected) << c.kind << " " << c.mode;
  }
}

TEST_F(PipelineTest, RefusalsShowTheirTextAndChangeNothing) {
  // The boot sector carries the BitLocker signature at byte 3, which the start check refuses.
  auto bitlocker = std::make_shared<FaultDisk>(65536, "bitlocker");
  bitlocker->Put(3, "-FVE-FS-", 8);
  devices().Attach(u"/fault/bitlocker", bitlocker);
  PartInfo locked = DiskRecord(u"/fault/bitlocker", 65536);
  locked.kind = PartKind::Volume;
  locked.is_volume = 1;
  // Zero sectors and never attached: refused on size before any open.
  PartInfo empty = DiskRecord(u"/fault/empty", 0);

  test::TempDir dir;
  const auto small = dir / "small.img";
  const auto exact = dir / "exact.img";
  std::ofstream(small).close();
  std::ofstream(exact).close();
  // The small image is one byte short of 8 MiB, the exact one exactly 8 MiB.
  std::filesystem::resize_file(small, 0x800000 - 1);
  std::filesystem::resize_file(exact, 0x800000);
  const std::u16string small_path = platform::FromNativePath(small.string());

  struct Case {
    ScanTarget target;
    const char16_t* key;
    bool real_files;
  };
  const Case cases[] = {
      {ScanTarget::Folder(u"/x"), u"SelInvalidScanDir", false},
      {ScanTarget::Entry(empty), u"DevSizeZero", false},
      {ScanTarget::Entry(locked), u"ScanBitlockerPart", false},
      {ScanTarget::Image(small_path), u"ImgTooSmall", true},
      {ScanTarget::Image(u"/no/such/image.img"), u"OpenFileFailed", true},
  };
  for (const auto& c : cases) {
    // Real-file cases come last because resetting the fault scope is permanent for the rest of the
    // test.
    if (c.real_files) UseRealFiles();
    EXPECT_EQ(Start(kModeDeep, c.target), StartScanResult::kRefused);
    ASSERT_FALSE(host.Shown().empty());
    std::u16string text = GetText(c.key);
    // A refused small image is told how to proceed.
    if (c.key == std::u16string_view(u"ImgTooSmall")) text += u" " + GetText(u"ImgTooSmallPad");
    EXPECT_EQ(host.Shown().back(), text);
  }
  {
    // While a thread of that name counts as live, a start is refused with the wait text even for
    // the small image, so that check comes before the image-size check.
    ThreadScope still_running("ExaminerThread");
    EXPECT_EQ(Start(kModeDeep, ScanTarget::Image(small_path)), StartScanResult::kRefused);
    EXPECT_EQ(host.Shown().back(), GetText(u"WaitHandLastData"));
  }
  // None of the refusals created a session.
  EXPECT_FALSE(session_);

  // Exactly 8 MiB is enough, and an image is always scanned whole.
  test::UnchangedGuard unchanged(exact);
  ASSERT_EQ(Start(kModeDeleted, ScanTarget::Image(platform::FromNativePath(exact.string()))),
            StartScanResult::kStarted);
  RunToEnd();
  // Deleted mode was asked for, but an image is scanned deep, as EffectiveScanMode gives for
  // PartKind::Image.
  EXPECT_EQ(session_->mode, kModeDeep);
  EXPECT_TRUE(session_->end_processing_ran);
}

// ---- The threads ----------------------------------------------------------------------

TEST_F(PipelineTest, SlowHandlerGetsEveryBlockOnceInOrder) {
  devices().Attach(u"/fault/disk", std::make_shared<FaultDisk>(12 * kBlock, "disk"));
  auto handler = AddRecorder();
  // 20 ms per block lets the reader run ahead of the examiner, yet each block must still arrive
  // once and in read order.
  handler->on_block = [](uint64_t, ScanSession&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto session = Scan(kModeDeep, DiskRecord(u"/fault/disk", 12 * kBlock));
  EXPECT_EQ(handler->Blocks(), BlockStarts(0, 12));
  EXPECT_EQ(session->read_order, BlockStarts(0, 12));
  EXPECT_EQ(session->progress.examined, 12 * kBlock);
  EXPECT_EQ(session->progress.total, 12 * kBlock);
  EXPECT_TRUE(session->end_processing_ran);
  // A finished scan reports reading done, one ScanFinished, and no live threads after Join.
  EXPECT_EQ(session->State(), kScanReadingDone);
  EXPECT_EQ(host.Count(RecordingHost::Event::kScanFinished), 1u);
  EXPECT_EQ(LiveThreads(), 0);
}

// Keeps a hit of the given code at chosen sectors, as a signature matcher or the
// classifier would.
class PlantingHandler : public SectorHandler {
 public:
  explicit PlantingHandler(std::vector<std::pair<uint64_t, uint8_t>> plants)
      : plants_(std::move(plants)) {}
  void Sector(const uint8_t*, uint64_t lba, BlockContext& block) override {
    for (const auto& [at, code] : plants_)
      if (at == lba) block.hits.push_back(HitEntry{code, 0, lba, 512, nullptr});
  }

 private:
  std::vector<std::pair<uint64_t, uint8_t>> plants_;
};

TEST_F(PipelineTest, EachFileSignatureKeptCountsOnceAsAFileFound) {
  devices().Attach(u"/fault/disk", std::make_shared<FaultDisk>(3 * kBlock, "disk"));
  // Files in two blocks; a mark inside a file and a structure are no files (structures are
  // counted by the classifier that recognises them).
  RegisterSectorHandler(HandlerStage::kSignatures,
                        std::make_shared<PlantingHandler>(std::vector<std::pair<uint64_t, uint8_t>>{
                            {10, 50}, {11, 36}, {kBlock + 7, 176}, {20, 177}, {30, 224}}));
  // Five hits are planted (four in block 0, one in block 1) and the test expects three to count as
  // files, with no file records and all three blocks examined.
  auto session = Scan(kModeDeep, DiskRecord(u"/fault/disk", 3 * kBlock));
  EXPECT_EQ(session->progress.files_found, 3u);
  EXPECT_EQ(session->progress.file_record_count, 0u);
  EXPECT_EQ(session->progress.examined, 3 * kBlock);
}

TEST_F(PipelineTest, FillOfExaminedSectorsAnswersTheEndParsesOnly) {
  // The smallest device that gets a fill map, with a FAT32 volume the end parses read.
  constexpr uint64_t kSectors = 0x100000;
  auto disk = std::make_shared<FaultDisk>(kSectors, "image");
  const auto table = test::TableSector({{0, 0x0C, 2048, 129024}});
  disk->PutSector(0, table.data());
  disk->PutSector(2048, test::Fat32Boot().data());
  // 100 bytes of 0xAB are 50 two-byte words; the 2 bytes at the last sector make one word.
  const std::vector<uint8_t> text(100, 0xAB);  // 50 words
  disk->Put(1000 * 512, text.data(), text.size());
  disk->Put(kSectors * 512 - 512, text.data(), 2);
  devices().Attach(u"/fault/image.img", disk);
  bool table_during_scan = true;
  AddRecorder()->on_block = [&](uint64_t lba, ScanSession& scan) {
    // Records whether the fill is already offered while block 0 is handled; it must not be.
    if (lba == 0) table_during_scan = static_cast<bool>(scan.fs_context->fat_fill);
  };
  // The volume's parser (a plain function) sees what the FAT parser would see.
  SoftTables tables = test::EnglishTables();
  // A settings entry, marked loaded, that makes the end of the scan call the FAT32 parser set
  // below.
  LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
  // The parser is a captureless lambda, so its findings go to a static; it is cleared because a
  // static outlives the test.
  static std::vector<std::optional<uint8_t>> seen;
  seen.clear();
  SetFileSystemParser(
      FsType::Fat32, [](DiskHandle&, PartInfo&, std::shared_ptr<FsParseContext> context) {
        if (context && context->fat_fill)
          for (uint64_t lba : {uint64_t{1000}, uint64_t{1001}, kSectors - 1, kSectors})
            seen.push_back(context->fat_fill(lba));
        // The parse result is not needed; only the fill answers matter.
        return ParseOutcome::kRefused;
      });
  PartInfo image = DiskRecord(u"/fault/image.img", kSectors);
  image.kind = PartKind::Image;
  auto session = Scan(kModeDeep, image);
  // Removed right after the scan so later tests do not reach this parser.
  SetFileSystemParser(FsType::Fat32, nullptr);
  const std::vector<std::optional<uint8_t>> expected = {50, 0, 1, std::nullopt};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(table_during_scan);
  EXPECT_FALSE(session->fs_context->fat_fill);  // gone with the end of the scan
}

TEST_F(PipelineTest, StopEndsBothThreadsWithoutEndProcessing) {
  devices().Attach(u"/fault/disk", std::make_shared<FaultDisk>(40 * kBlock, "disk"));
  auto handler = AddRecorder();
  handler->on_block = [](uint64_t lba, ScanSession& scan) {
    // Stopping from block 0's callback must end both threads before all 40 blocks are examined.
    if (lba == 0) scan.Stop();
  };
  auto session = Scan(kModeDeep, DiskRecord(u"/fault/disk", 40 * kBlock));
  EXPECT_LT(handler->Blocks().size(), 40u);
  EXPECT_FALSE(session->end_processing_ran);
  EXPECT_EQ(host.Count(RecordingHost::Event::kEndProcessingStarts), 0u);
  EXPECT_EQ(host.Count(RecordingHost::Event::kScanFinished), 0u);
  // A stopped scan skips end processing and ScanFinished and keeps the stop-requested state.
  EXPECT_EQ(session->State(), kScanStopRequested);
  EXPECT_EQ(LiveThreads(), 0);
}

TEST_F(PipelineTest, PauseAsReadingEndsStillExaminesEveryBlockAndFinishes) {
  devices().Attach(u"/fault/disk", std::make_shared<FaultDisk>(6 * kBlock, "disk"));
  auto handler = AddRecorder();
  handler->on_block = [](uint64_t lba, ScanSession& scan) {
    if (lba != 0) return;
    while (!scan.reading_finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Pausing only once reading has ended must still let the five remaining blocks be examined and
    // the scan finish once.
    scan.Pause();
  };
  auto session = Scan(kModeDeep, DiskRecord(u"/fault/disk", 6 * kBlock));
  EXPECT_EQ(handler->Blocks(), BlockStarts(0, 6));
  EXPECT_TRUE(session->end_processing_ran);
  EXPECT_EQ(host.Count(RecordingHost::Event::kScanFinished), 1u);
}

TEST_F(PipelineTest, DeviceLossIsReportedAndTheBlockReadAgainAfterReconnect) {
  auto disk = std::make_shared<FaultDisk>(30 * kBlock, "usb-stick");
  devices().Attach(u"/fault/usb", disk);
  size_t lost = 0;
  host.on_event = [&](RecordingHost::Event event) {
    // The disk returns on the third loss report; on_event runs outside the host lock, so acting on
    // the disk here is fine.
    if (event == RecordingHost::Event::kDeviceLost && ++lost == 3) disk->SetGone(false);
  };
  auto handler = AddRecorder();
  handler->on_block = [&](uint64_t lba, ScanSession&) {
    // The disk vanishes right after block 0 is examined, so every later read meets a lost device
    // until it comes back.
    if (lba == 0) disk->SetGone(true);
  };
  PartInfo record = DiskRecord(u"/fault/usb", 30 * kBlock);
  record.is_usb = 1;
  auto session = Scan(kModeDeep, record);
  EXPECT_GE(lost, 3u);
  // Each block is still examined once, in order, after reconnect.
  EXPECT_EQ(handler->Blocks(), BlockStarts(0, 30));
  // Reads of a vanished device say nothing about how well it reads.
  EXPECT_EQ(session->reads.Values().scan_failures, 0u);
  for (const auto& text : host.Shown()) EXPECT_EQ(text.find(u"read errors"), std::u16string::npos);
}

// A block with bad sectors is examined with its good sectors (a boot sector or MFT beside
// a bad spot is still found); only a block of which nothing reads is skipped. The
// read-error check names the exact amount that could not be read.
TEST_F(PipelineTest, BlockWithBadSectorsIsExaminedWithItsGoodSectors) {
  struct Case {
    const char* name;
    uint64_t first_bad, bad_count;
    std::vector<uint64_t> examined;
  };
  const Case cases[] = {
      {"one bad sector", kBlock + 10, 1, BlockStarts(0, 4)},
      {"8 KiB of bad sectors", kBlock + 100, 16, BlockStarts(0, 4)},
      {"an unreadable block", kBlock, kBlock, {0, 2 * kBlock, 3 * kBlock}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<FaultDisk>(4 * kBlock, "disk");
    // First byte 0x5A and the rest zero, so RecordingHandler marks exactly these sectors.
    const uint8_t mark[512] = {0x5A};
    // Marks sit beside each bad run: kBlock+9 and +11 around the single bad sector, +99 and +116
    // around the 16 bad sectors 100..115, +9000 inside the block only the third case loses, and
    // 3·kBlock in a healthy block.
    const std::vector<uint64_t> marks = {kBlock + 9,   kBlock + 11,   kBlock + 99,
                                         kBlock + 116, kBlock + 9000, 3 * kBlock};
    for (uint64_t lba : marks) disk->PutSector(lba, mark);
    for (uint64_t i = 0; i < c.bad_count; ++i) disk->FailSector(c.first_bad + i);
    devices().Attach(u"/fault/disk", disk);
    auto handler = AddRecorder();
    PartInfo record = DiskRecord(u"/fault/disk", 4 * kBlock);
    // Marked as USB so the read-error text includes the poor-contact hint.
    record.is_usb = 1;
    auto session = Scan(kModeDeep, record);
    EXPECT_EQ(handler->Blocks(), c.examined);
    std::set<uint64_t> readable;
    for (uint64_t lba : marks)
      if (lba < c.first_bad || lba >= c.first_bad + c.bad_count) readable.insert(lba);
    EXPECT_EQ(handler->Marked(), readable);
    // Each case has one failed block read, whose failed-sector count equals the number of bad
    // sectors.
    EXPECT_EQ(session->reads.Values().scan_failures, 1u);
    EXPECT_EQ(session->reads.Values().scan_failed_sectors, c.bad_count);
    const auto shown = host.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), ReadErrorText(1, c.bad_count, 4, true));
    EXPECT_NE(shown.back().find(GetText(u"MaybeUsbPoorContact")), std::u16string::npos);
    // Each iteration registers a new recorder, so the old one is cleared before the next case.
    ClearSectorHandlers();
  }
  // The same one-sector failure with 21 in place of 4 gives no text at all.
  EXPECT_EQ(ReadErrorText(1, 1, 21, false), u"");
  // The amount is exact: one bad sector is half a kilobyte, not a whole block.
  EXPECT_NE(ReadErrorText(1, 1, 4, false).find(u"512"), std::u16string::npos);
}

TEST_F(PipelineTest, DeviceThatCannotBeOpenedEndsTheScanAndAllowsTheNext) {
  // Never attached, so the scan starts but the open fails.
  PartInfo record = DiskRecord(u"/fault/missing", 4 * kBlock);
  auto session = Scan(kModeDeep, record);
  EXPECT_EQ(session->State(), kScanStopRequested);
  EXPECT_TRUE(session->reading_finished.load());
  EXPECT_FALSE(session->end_processing_ran);
  ASSERT_FALSE(host.Shown().empty());
  // rfind at position 0 is a prefix check: the message begins with the open-failure text and may
  // continue after it.
  EXPECT_EQ(host.Shown().back().rfind(GetText(u"OpenFileFailed"), 0), 0u);
  // Once the device exists, the same record scans to the end, so the failed scan left nothing
  // blocking the next.
  devices().Attach(u"/fault/missing", std::make_shared<FaultDisk>(4 * kBlock, "back"));
  EXPECT_TRUE(Scan(kModeDeep, record)->end_processing_ran);
}

TEST_F(PipelineTest, QuickScanReadsTheAcceptedBlocksAndNeverSweeps) {
  devices().Attach(u"/fault/vol", std::make_shared<FaultDisk>(8 * kBlock, "vol"));
  PartInfo volume = DiskRecord(u"/fault/vol", 8 * kBlock);
  volume.kind = PartKind::Volume;
  volume.fs_type = FsType::Fat32;
  // A non-zero byte 13 keeps the deleted mode instead of falling back to deep.
  volume.boot_sector[13] = 8;
  auto handler = AddRecorder();
  // Without allocation information nothing is read.
  auto session = Scan(kModeDeleted, volume);
  EXPECT_EQ(session->mode, kModeDeleted);
  EXPECT_TRUE(handler->Blocks().empty());
  EXPECT_EQ(session->progress.total, 0u);

  std::function<bool(uint64_t)> accept = [](uint64_t lba) {
    return lba == 2 * kBlock || lba == 5 * kBlock;
  };
  SetAllocationInfoLoader(FsType::Fat32,
                          [accept](const PartInfo&) -> std::optional<AllocationInfo> {
                            return AllocationInfo{0, 0, accept};
                          });
  session = Scan(kModeDeleted, volume);
  // Only the two accepted blocks are read, and the total counts just their 2·kBlock sectors.
  EXPECT_EQ(handler->Blocks(), (std::vector<uint64_t>{2 * kBlock, 5 * kBlock}));
  EXPECT_EQ(session->progress.total, 2 * kBlock);
}

TEST_F(PipelineTest, VolumesListedAtTheStartAreListedAgainAtTheEnd) {
  auto disk = std::make_shared<FaultDisk>(131072, "image");
  const auto table = test::TableSector({{0, 0x0C, 2048, 129024}});
  disk->PutSector(0, table.data());
  disk->PutSector(2048, test::Fat32Boot().data());
  devices().Attach(u"/fault/image.img", disk);
  PartInfo image = DiskRecord(u"/fault/image.img", 131072);
  image.kind = PartKind::Image;
  auto session = Scan(kModeDeep, image);  // show_while_scanning lists them at the start
  ASSERT_TRUE(session->end_processing_ran);
  std::vector<std::pair<uint64_t, FsType>> listed;
  // Collects each listed partition's start and file system for comparison.
  for (const auto& p : session->partitions) listed.emplace_back(p.start_lba, p.fs_type);
  EXPECT_EQ(listed,
            (std::vector<std::pair<uint64_t, FsType>>{{0, FsType::Carved}, {2048, FsType::Fat32}}));
}

// ---- Clock and save offer ------------------------------------------------------------

TEST(ScanClockTest, PausedTimeDoesNotCountTowardsTheSaveOffer) {
  ScanClock clock;
  // Start at 1000, paused from 1100 to 1700: 600 seconds paused.
  clock.Start(1000);
  clock.Pause(1100);
  clock.Resume(1700);                                 // ten minutes paused
  // Elapsed at 1840 is 840 − 600 = 240 seconds.
  const int64_t elapsed = clock.Elapsed(1000 + 840);  // a four-minute scan
  EXPECT_EQ(elapsed, 240);
  // The other facts are generous, not the system volume and 1<<30 sectors, so elapsed time alone
  // decides the next two checks.
  SaveOfferFacts facts{elapsed, false, 1 << 30, 1 << 30};
  EXPECT_FALSE(SaveOfferAllowed(facts));
  // At 1900 elapsed is 300 seconds, which is enough; the limit lies above 240 and at most 300.
  facts.elapsed_seconds = clock.Elapsed(1000 + 600 + 300);
  EXPECT_TRUE(SaveOfferAllowed(facts));
  // Paused at 2000, elapsed stays at 400 (1000 − 600) however late it is asked.
  clock.Pause(2000);  // a pause still running counts as paused
  EXPECT_EQ(clock.Elapsed(2500), clock.Elapsed(2000));

  // 204800 sectors of 512 bytes are 100 MiB: one sector less refuses the offer.
  facts.examined_sectors = 204799;
  EXPECT_FALSE(SaveOfferAllowed(facts));
  facts.examined_sectors = 204800;
  facts.target_is_system_volume = true;
  facts.volume_sectors = 0x38400000;
  EXPECT_FALSE(SaveOfferAllowed(facts));
  facts.volume_sectors = 0x38600000;
  EXPECT_TRUE(SaveOfferAllowed(facts));
}

TEST(HitFilterTest, OptionsAndTypeSelectionDropTheirHits) {
  HitList hits;
  // Six hits, each tagged with its own code so the survivors can be read back by code.
  for (uint8_t code : {46, 47, 223, 226, 230, 222}) hits.push_back(HitEntry{code, 5, code, 0, {}});
  ScanSettings s;
  s.analyze_ntfs = 0;
  TypeSelection selection = TypeSelection::AllOn();
  selection.flags[47] = 0;
  FilterHits(hits, s, selection);
  std::vector<uint8_t> kept;
  for (const auto& h : hits) kept.push_back(h.type_code);
  // 47 falls to its cleared selection flag; 223 is still selected, so its removal comes from the
  // options, and the survivors keep their order.
  EXPECT_EQ(kept, (std::vector<uint8_t>{46, 226, 230, 222}));
}

// ---- A corpus image end to end -------------------------------------------------------

TEST_F(PipelineTest, CorpusImageListsItsPartitionAndStaysUnchanged) {
  // Skips the test when the corpus is unavailable.
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  // The image is a real file, so the fault scope must go before the start.
  UseRealFiles();
  ASSERT_EQ(Start(kModeDeep, ScanTarget::Image(platform::FromNativePath(image->string()))),
            StartScanResult::kStarted);
  RunToEnd();
  auto session = session_;
  ASSERT_TRUE(session->end_processing_ran);
  // The whole image was examined.
  EXPECT_EQ(session->progress.examined, session->progress.total);
  bool found = false;
  for (const auto& p : session->partitions)
    found |= p.start_lba == 2048 && p.sector_count == 129024 && p.fs_type == FsType::Fat32;
  EXPECT_TRUE(found);

  const std::string out = (dir / "scan.json").string();
  // Runs the command-line front end on the same image through the shell, with single-quoted paths
  // and JSON redirected to a file; the exit code must be 0.
  ASSERT_EQ(test::RunCommand(std::string(SALVOR_RUNTIME_DIR) + "/salvor scan --json '" +
                             image->string() + "' > '" + out + "'"),
            0);
  std::ifstream in(out);
  // Reads the whole JSON output into one string so the partition's fields can be searched for.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("start":2048,"sectors":129024,"fs":"FAT32")"), std::string::npos) << text;
}

}  // namespace
}  // namespace salvor

#include "device/sector_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <numeric>

#include "base/units.h"
#include "device/scripted_host.h"
#include "platform/linux/testing.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::FaultDeviceScope;
using test::FaultDisk;
using test::ScriptedHost;
using test::TransferRecord;

// A disk whose every byte tells where it lies, so misplaced pieces show.
std::shared_ptr<FaultDisk> PatternDisk(uint64_t sectors, const std::string& id = "stick-1") {
  auto disk = std::make_shared<FaultDisk>(sectors, id);
  std::vector<uint8_t> sector(kSectorSize);
  for (uint64_t lba = 0; lba < sectors; ++lba) {
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(lba * 7 + i);
    disk->PutSector(lba, sector.data());
  }
  return disk;
}

PartInfo RecordFor(const std::u16string& path, uint64_t sectors, bool usb = false) {
  PartInfo record;
  record.device_path = path;
  record.description = u"Test stick";
  record.start_lba = 0;
  record.sector_count = sectors;
  record.device_sectors = sectors;
  record.is_usb = usb ? 1 : 0;
  return record;
}

bool AllZero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to), [](uint8_t x) { return x == 0; });
}

class SectorReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = PatternDisk(40000);
    scope_.Attach(u"/dev/sdx", disk_);
  }

  // The whole disk by its path (large chunks), counting into tally_.
  DiskHandle Open() {
    DiskHandle handle;
    handle.tally = &tally_;
    EXPECT_TRUE(OpenDevice(handle, u"/dev/sdx"));
    disk_->ClearTransfers();
    return handle;
  }

  FaultDeviceScope scope_;
  ReadTally tally_;
  std::shared_ptr<FaultDisk> disk_;
};

TEST_F(SectorReaderTest, OpenSetsBoundsFromLength) {
  DiskHandle handle = Open();
  EXPECT_EQ(handle.byte_length, 40000u * 512);
  EXPECT_EQ(handle.last_lba, 39999u);
  EXPECT_EQ(handle.device_path, u"/dev/sdx");

  PartInfo part = RecordFor(u"/dev/sdx", 1000);
  part.start_lba = 2048;
  ASSERT_TRUE(OpenFromPartInfo(handle, part));
  EXPECT_EQ(handle.last_lba, 3047u);
  EXPECT_EQ(handle.description, u"Test stick");
  part.sector_count = kUnboundedSectors;
  ASSERT_TRUE(OpenFromPartInfo(handle, part));
  EXPECT_EQ(handle.last_lba, kUnboundedSectors);

  EXPECT_FALSE(OpenDevice(handle, u"/dev/missing"));
  EXPECT_FALSE(handle.IsOpen());

  // A device of unknown length is bounded by nothing, yet no byte offset may wrap around
  // to the start of the device.
  auto unknown = std::make_shared<FaultDisk>(0, "unknown");
  scope_.Attach(u"/dev/unknown", unknown);
  ASSERT_TRUE(OpenDevice(handle, u"/dev/unknown"));
  EXPECT_EQ(handle.last_lba, ~uint64_t{0});
  std::vector<uint8_t> buffer(512, 0xEE);
  EXPECT_FALSE(ReadSectors(handle, uint64_t{1} << 55, 1, buffer.data()));
  EXPECT_TRUE(unknown->Transfers().empty());
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0));
}

// Pieces in order, each with the wait its size allows.
TEST_F(SectorReaderTest, SplitsReadsIntoChunksWithBoundedWaits) {
  struct Case {
    bool usb;
    uint32_t count;
    std::vector<uint32_t> pieces;  // sectors
  } cases[] = {
      {false, 3000, {2048, 952}}, {false, 4096, {2048, 2048}}, {false, 255, {255}},
      {false, 256, {256}},        {true, 600, {256, 256, 88}}, {true, 256, {256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "usb " << c.usb << " count " << c.count);
    DiskHandle handle;
    ASSERT_TRUE(OpenFromPartInfo(handle, RecordFor(u"/dev/sdx", 40000, c.usb)));
    disk_->ClearTransfers();
    std::vector<uint8_t> buffer(size_t{c.count} * 512);
    ASSERT_TRUE(ReadSectors(handle, 10, c.count, buffer.data()));
    std::vector<TransferRecord> expected;
    uint64_t lba = 10;
    for (uint32_t n : c.pieces) {
      // 255 sectors = 130560 bytes waits 4000 ms; 256 sectors = 131072 bytes waits 8000 ms.
      expected.push_back({lba * 512, n * 512, n * 512 >= 131072 ? 8000u : 4000u});
      lba += n;
    }
    EXPECT_EQ(disk_->Transfers(), expected);
    EXPECT_EQ(buffer, disk_->Bytes(10 * 512, buffer.size()));
  }
}

TEST_F(SectorReaderTest, ClipsToLastLbaAndRefusesReadsBeyondIt) {
  DiskHandle handle = Open();
  PartInfo part = RecordFor(u"/dev/sdx", 1000);
  ASSERT_TRUE(OpenFromPartInfo(handle, part));
  disk_->ClearTransfers();

  std::vector<uint8_t> buffer(20 * 512, 0xEE);
  EXPECT_FALSE(ReadSectors(handle, 1000, 20, buffer.data()));
  EXPECT_TRUE(AllZero(buffer, 0, buffer.size()));
  EXPECT_TRUE(disk_->Transfers().empty());
  EXPECT_EQ(tally_.Values().other_attempts, 0u);

  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_TRUE(ReadSectors(handle, 990, 20, buffer.data()));
  ASSERT_EQ(disk_->Transfers().size(), 1u);
  EXPECT_EQ(disk_->Transfers()[0].bytes, 10u * 512);
  EXPECT_EQ(buffer[0], disk_->Bytes(990 * 512, 1)[0]);
  EXPECT_TRUE(AllZero(buffer, 10 * 512, buffer.size()));
}

TEST_F(SectorReaderTest, UnboundedRecordReadsAnywhereBelowTheLimit) {
  PartInfo part = RecordFor(u"/dev/sdx", kUnboundedSectors);
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, part));
  std::vector<uint8_t> buffer(4 * 512, 0xEE);
  EXPECT_TRUE(ReadSectors(handle, 100, 4, buffer.data()));
  EXPECT_EQ(buffer[0], disk_->Bytes(100 * 512, 1)[0]);
  // Past the device's own end the transfer fails, but the record does not refuse it; the
  // sectors are tried one by one once, and no more.
  disk_->ClearTransfers();
  EXPECT_FALSE(ReadSectors(handle, 50000, 4, buffer.data()));
  EXPECT_EQ(disk_->Transfers().size(), 1u + 4u);
  EXPECT_EQ(handle.failed_sectors, 4u);
  // A piece cut short by the end keeps the sectors before the end.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_FALSE(ReadSectors(handle, 39998, 4, buffer.data()));
  EXPECT_EQ(handle.failed_sectors, 2u);
  EXPECT_TRUE(
      std::equal(buffer.begin(), buffer.begin() + 1024, disk_->Bytes(39998 * 512, 1024).begin()));
  EXPECT_TRUE(AllZero(buffer, 1024, buffer.size()));

  disk_->ClearTransfers();
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_TRUE(ReadSectorsOrZero(handle, kUnboundedSectors, 4, buffer.data()));
  EXPECT_TRUE(AllZero(buffer, 0, buffer.size()));
  EXPECT_TRUE(disk_->Transfers().empty());
}

// A failed piece is read again in smaller pieces, so that only the sectors that truly
// fail read as zeros; a dead area, a disk that stops answering and a scatter of bad
// sectors wider than the retry bound cost a bounded number of transfers.
TEST_F(SectorReaderTest, FailedPieceIsReadAgainDownToItsBadSectors) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> bad;  // [first, last] sector ranges
    bool hang;
    uint32_t count;        // sectors read from 0
    uint32_t failed;       // sectors left as zeros; 0 = at least the bad ones
    size_t max_transfers;  // including the first pass
    int error;
  };
  const Case cases[] = {
      {"one bad sector", {{2148, 2148}}, false, 5000, 1, 3 + 16 + 16 + 8, EIO},
      {"8 KiB of bad sectors", {{2148, 2163}}, false, 5000, 16, 3 + 16 + 16 + 3 * 8, EIO},
      {"bad sectors in two pieces", {{100, 100}, {4100, 4101}}, false, 5000, 3, 82, EIO},
      {"a dead area is not split further", {{2048, 4095}}, false, 5000, 2048, 3 + 16, EIO},
      // The first time-out is in the first pass; the second, in the first retry, ends the
      // retries: the failed piece stays zero, the pieces read before keep their data.
      {"a disk that stops answering", {{2148, 2148}}, true, 5000, 2048, 3 + 1, ETIMEDOUT},
      // Nothing of it reads: a few retries find the area dead and give up.
      {"a dead disk",
       {{0, kScanReadSectors - 1}},
       false,
       kScanReadSectors,
       kScanReadSectors,
       8 + kMaxRetryFailuresInRow,
       EIO},
      // One bad sector in every 256 needs more retries than one read may spend.
      {"scattered bad sectors",
       {},
       false,
       kScanReadSectors,
       0,
       8 + kMaxRetryTransfers + kRetrySplitWays,
       EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk_->ClearFaults();
    std::vector<uint64_t> bad;
    for (const auto& [first, last] : c.bad)
      for (uint64_t lba = first; lba <= last; ++lba) bad.push_back(lba);
    if (c.bad.empty())
      for (uint64_t lba = 77; lba < c.count; lba += 256) bad.push_back(lba);
    for (uint64_t lba : bad) {
      if (c.hang) {
        disk_->HangSector(lba);
      } else {
        disk_->FailSector(lba);
      }
    }
    DiskHandle handle = Open();
    std::vector<uint8_t> buffer(size_t{c.count} * 512, 0xEE);
    EXPECT_FALSE(ReadSectors(handle, 0, c.count, buffer.data()));
    EXPECT_EQ(handle.last_error, c.error);
    // Every sector holds either its own bytes or, when it failed, zeros; every sector of
    // the pattern disk has a non-zero byte.
    const std::vector<uint8_t> truth = disk_->Bytes(0, buffer.size());
    uint32_t zero_sectors = 0;
    for (uint32_t i = 0; i < c.count; ++i) {
      const size_t at = size_t{i} * 512;
      if (AllZero(buffer, at, at + 512)) {
        ++zero_sectors;
      } else {
        ASSERT_TRUE(std::equal(truth.begin() + at, truth.begin() + at + 512, buffer.begin() + at))
            << "sector " << i;
      }
    }
    for (uint64_t lba : bad) EXPECT_TRUE(AllZero(buffer, lba * 512, lba * 512 + 512)) << lba;
    EXPECT_EQ(handle.failed_sectors, zero_sectors);
    EXPECT_EQ(handle.sectors_read, c.count - zero_sectors);
    if (c.failed != 0) {
      EXPECT_EQ(handle.failed_sectors, c.failed);
    } else {
      EXPECT_GT(handle.failed_sectors, bad.size());
      EXPECT_LT(handle.failed_sectors, c.count / 2);
    }
    EXPECT_LE(disk_->Transfers().size(), c.max_transfers);
  }
}

TEST_F(SectorReaderTest, StatisticsCountScanReadsAndSkipDeviceGoneFailures) {
  DiskHandle handle = Open();
  std::vector<uint8_t> buffer(size_t{kScanReadSectors} * 512);
  ASSERT_TRUE(ReadSectors(handle, 0, kScanReadSectors, buffer.data()));
  disk_->FailSector(kScanReadSectors + 5);
  EXPECT_FALSE(ReadSectors(handle, kScanReadSectors, kScanReadSectors, buffer.data()));
  EXPECT_TRUE(ReadSectors(handle, 0, 8, buffer.data()));
  auto stats = tally_.Values();
  EXPECT_EQ(stats.scan_attempts, 2u);
  EXPECT_EQ(stats.scan_failures, 1u);
  EXPECT_EQ(stats.scan_failed_sectors, 1u);
  EXPECT_EQ(stats.other_attempts, 1u);
  EXPECT_EQ(stats.other_failures, 0u);

  disk_->SetGone(true);
  EXPECT_FALSE(ReadSectors(handle, 0, kScanReadSectors, buffer.data()));
  EXPECT_FALSE(ReadSectors(handle, 0, 8, buffer.data()));
  EXPECT_EQ(handle.last_error, ENODEV);
  stats = tally_.Values();
  EXPECT_EQ(stats.scan_attempts, 2u);
  EXPECT_EQ(stats.other_attempts, 1u);

  // Once the device answers again its reads count again: the decision looks at each
  // read's own outcome, not at an error left behind by an earlier one.
  disk_->SetGone(false);
  EXPECT_TRUE(ReadSectors(handle, 0, kScanReadSectors, buffer.data()));
  EXPECT_EQ(tally_.Values().scan_attempts, 3u);

  tally_.ResetScan();
  stats = tally_.Values();
  EXPECT_EQ(stats.scan_attempts, 0u);
  EXPECT_EQ(stats.scan_failures, 0u);
  EXPECT_EQ(stats.scan_failed_sectors, 0u);
  EXPECT_EQ(stats.other_attempts, 1u);
  tally_.ResetOther();
  EXPECT_EQ(tally_.Values().other_attempts, 0u);
}

// Each reader counts into its own tally: a scan's failures do not show in a recovery's
// counts, nor the other way round, though both read the same disk at once.
TEST_F(SectorReaderTest, TwoReadersCountApart) {
  DiskHandle scan = Open();
  ReadTally other_tally;
  DiskHandle other;
  other.tally = &other_tally;
  ASSERT_TRUE(OpenDevice(other, u"/dev/sdx"));
  disk_->FailSector(7);
  std::vector<uint8_t> buffer(size_t{kScanReadSectors} * 512);
  EXPECT_FALSE(ReadSectors(scan, 0, kScanReadSectors, buffer.data()));
  EXPECT_TRUE(ReadSectors(other, 100, 8, buffer.data()));
  EXPECT_EQ(tally_.Values().scan_failures, 1u);
  EXPECT_EQ(tally_.Values().other_attempts, 0u);
  EXPECT_EQ(other_tally.Values().scan_attempts, 0u);
  EXPECT_EQ(other_tally.Values().other_attempts, 1u);
  EXPECT_EQ(other_tally.Values().other_failures, 0u);
  EXPECT_EQ(other_tally.LastError(), 0);
  EXPECT_NE(tally_.LastError(), 0);

  // A handle that counts nowhere reads all the same.
  DiskHandle quiet;
  ASSERT_TRUE(OpenDevice(quiet, u"/dev/sdx"));
  EXPECT_FALSE(ReadSectors(quiet, 0, 8, buffer.data()));
  EXPECT_EQ(tally_.Values().other_attempts, 0u);
  EXPECT_EQ(other_tally.Values().other_attempts, 1u);
}

// The chunk size belongs to the handle: a USB stick's handle reads in small pieces while a
// handle on another device, open at the same time, keeps the large ones.
TEST_F(SectorReaderTest, SmallChunksOnlyForUsbBelowTheSizeLimit) {
  PartInfo record = RecordFor(u"/dev/sdx", 40000, true);
  EXPECT_EQ(ChunkSectorsFor(record), kSmallChunkSectors);
  record.device_sectors = uint64_t{20} << 32;
  EXPECT_EQ(ChunkSectorsFor(record), kLargeChunkSectors);
  record.device_sectors = 40000;
  record.is_usb = false;
  EXPECT_EQ(ChunkSectorsFor(record), kLargeChunkSectors);

  auto disk = PatternDisk(40000, "disk-2");
  scope_.Attach(u"/dev/sdz", disk);
  DiskHandle stick;
  DiskHandle fixed;
  ASSERT_TRUE(OpenFromPartInfo(stick, RecordFor(u"/dev/sdx", 40000, true)));
  ASSERT_TRUE(OpenFromPartInfo(fixed, RecordFor(u"/dev/sdz", 40000, false)));
  disk_->ClearTransfers();
  disk->ClearTransfers();
  std::vector<uint8_t> buffer(600 * 512);
  ASSERT_TRUE(ReadSectors(stick, 0, 600, buffer.data()));
  ASSERT_TRUE(ReadSectors(fixed, 0, 600, buffer.data()));
  EXPECT_EQ(disk_->Transfers().size(), 3u) << "256 + 256 + 88 sectors";
  EXPECT_EQ(disk->Transfers().size(), 1u) << "600 sectors in one piece";
  // A plain path is read in large pieces whatever was opened before.
  DiskHandle by_path;
  ASSERT_TRUE(OpenDevice(by_path, u"/dev/sdx"));
  EXPECT_EQ(by_path.chunk_sectors, kLargeChunkSectors);

  // A scan learns who the device is at its start, for a reconnect later.
  EXPECT_EQ(WithDeviceIdentity(RecordFor(u"/dev/sdx", 40000)).identity.id, "stick-1");
}

// A real image read through the platform's own device, through io_uring and through the
// reader thread that SALVOR_NO_IO_URING selects.
struct ImagePath {
  const char* name;
  platform::testing::ReadPath expected;
  bool no_io_uring;  // set the environment switch
};

class SectorReaderImage : public ::testing::TestWithParam<ImagePath> {
 protected:
  void SetUp() override {
    if (GetParam().no_io_uring) ::setenv("SALVOR_NO_IO_URING", "1", 1);
  }
  void TearDown() override { ::unsetenv("SALVOR_NO_IO_URING"); }
};

// Requests of many pieces, in flight together where the device allows it, give the bytes
// that single-piece reads give; the end of the image cuts them as before.
TEST_P(SectorReaderImage, ManyPiecesReadAsSinglePieces) {
  test::TempDir dir;
  const auto file = dir / "disk.img";
  constexpr uint64_t kSectors = 3 * kScanReadSectors + 777;
  std::vector<uint8_t> image(kSectors * kSectorSize);
  uint32_t x = 0x9E3779B9;
  for (auto& b : image) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  test::UnchangedGuard unchanged(file);
  const std::u16string path = platform::FromNativePath(file.string());

  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "256-sector pieces" : "2048-sector pieces");
    DiskHandle handle;
    ReadTally tally;
    handle.tally = &tally;
    ASSERT_TRUE(OpenFromPartInfo(handle, RecordFor(path, kSectors, usb))) << file;
    const auto read_path = platform::testing::ReadPathOf(*handle.device);
    if (GetParam().expected == platform::testing::ReadPath::kIoUring &&
        read_path == platform::testing::ReadPath::kThread)
      GTEST_SKIP() << "io_uring is refused here";
    EXPECT_EQ(read_path, GetParam().expected);
    const uint32_t chunk = handle.chunk_sectors;
    EXPECT_EQ(chunk, usb ? kSmallChunkSectors : kLargeChunkSectors);

    // A scan block at an odd sector, and a read of many pieces with a short last one.
    for (const auto& [lba, count] : {std::pair<uint64_t, uint32_t>{3, kScanReadSectors},
                                     {kScanReadSectors + 1, 5 * chunk + 100}}) {
      SCOPED_TRACE(testing::Message() << "lba " << lba << " count " << count);
      std::vector<uint8_t> whole(size_t{count} * kSectorSize, 0xEE);
      ASSERT_TRUE(ReadSectors(handle, lba, count, whole.data()));
      std::vector<uint8_t> single(size_t{chunk} * kSectorSize);
      for (uint32_t done = 0; done < count; done += chunk) {
        const uint32_t n = std::min(chunk, count - done);
        ASSERT_TRUE(ReadSectors(handle, lba + done, n, single.data()));
        ASSERT_TRUE(std::equal(single.begin(), single.begin() + n * kSectorSize,
                               whole.begin() + size_t{done} * kSectorSize))
            << "piece at sector " << done;
      }
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), image.begin() + lba * kSectorSize));
    }
    auto stats = tally.Values();
    EXPECT_EQ(stats.scan_attempts, 1u);
    EXPECT_EQ(stats.scan_failures, 0u);
    EXPECT_EQ(stats.other_failures, 0u);

    // Across the end: the sectors past it stay zero and the read succeeds; from the end on
    // nothing is read.
    std::vector<uint8_t> tail(size_t{kScanReadSectors} * kSectorSize, 0xEE);
    const uint64_t from = kSectors - 3 * chunk - 5;
    ASSERT_TRUE(ReadSectors(handle, from, kScanReadSectors, tail.data()));
    const size_t inside = (kSectors - from) * kSectorSize;
    EXPECT_TRUE(
        std::equal(tail.begin(), tail.begin() + inside, image.begin() + from * kSectorSize));
    EXPECT_TRUE(AllZero(tail, inside, tail.size()));
    EXPECT_FALSE(ReadSectors(handle, kSectors, 8, tail.data()));
    EXPECT_TRUE(AllZero(tail, 0, 8 * kSectorSize));
    stats = tally.Values();
    EXPECT_EQ(stats.scan_failures, 0u);
    EXPECT_EQ(stats.other_failures, 0u);
    Close(handle);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadPaths, SectorReaderImage,
    ::testing::Values(ImagePath{"IoUring", platform::testing::ReadPath::kIoUring, false},
                      ImagePath{"NoIoUring", platform::testing::ReadPath::kThread, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The reconnecting read of the recovery writer.
class ReconnectTest : public SectorReaderTest {
 protected:
  void SetUp() override {
    SectorReaderTest::SetUp();
    ASSERT_TRUE(OpenFromPartInfo(handle_, RecordFor(u"/dev/sdx", 40000, true)));
    disk_->ClearTransfers();
  }
  DiskHandle handle_;
  ScriptedHost host_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(8 * 512);
};

TEST_F(ReconnectTest, CancelledHandleFailsAtOnce) {
  handle_.cancelled = true;
  EXPECT_FALSE(ReadSectorsRetrying(handle_, 0, 8, buffer_.data()));
  EXPECT_TRUE(host_.shown.empty());
  EXPECT_TRUE(disk_->Transfers().empty());
}

TEST_F(ReconnectTest, OtherErrorsFailWithoutPrompt) {
  disk_->FailSector(3);
  EXPECT_FALSE(ReadSectorsRetrying(handle_, 0, 8, buffer_.data()));
  EXPECT_TRUE(host_.shown.empty());
}

TEST_F(ReconnectTest, ErrorOfAnotherReadRaisesNoPrompt) {
  // Another handle's device goes away, leaving a device-gone error as the process's last.
  auto other = PatternDisk(100, "stick-2");
  scope_.Attach(u"/dev/sdy", other);
  DiskHandle other_handle;
  ReadTally other_reads;
  other_handle.tally = &other_reads;
  ASSERT_TRUE(OpenDevice(other_handle, u"/dev/sdy"));
  other->SetGone(true);
  EXPECT_FALSE(ReadSectors(other_handle, 0, 1, buffer_.data()));
  ASSERT_TRUE(platform::IsDeviceGoneError(other_reads.LastError()));
  // This read fails without any transfer: no reconnect prompt for it.
  EXPECT_FALSE(ReadSectorsRetrying(handle_, 50000, 8, buffer_.data()));
  EXPECT_TRUE(host_.shown.empty());
}

TEST_F(ReconnectTest, CancelMarksTheHandle) {
  disk_->SetGone(true);
  host_.answers = {false};
  EXPECT_FALSE(ReadSectorsRetrying(handle_, 0, 8, buffer_.data()));
  ASSERT_EQ(host_.shown.size(), 1u);
  EXPECT_EQ(host_.shown[0].rfind(u"Test stick ", 0), 0u);
  EXPECT_TRUE(handle_.cancelled);
  disk_->SetGone(false);
  disk_->ClearTransfers();
  EXPECT_FALSE(ReadSectorsRetrying(handle_, 0, 8, buffer_.data()));
  EXPECT_EQ(host_.shown.size(), 1u);
  EXPECT_TRUE(disk_->Transfers().empty());
}

// The stick comes back under another name while a different stick takes the old one:
// Retry must read the same stick, never the stranger.
TEST_F(ReconnectTest, RetryFindsTheSameDeviceUnderItsNewPath) {
  disk_->SetGone(true);
  auto stranger = PatternDisk(40000, "stranger");
  std::vector<uint8_t> marker(512, 0x5A);
  stranger->PutSector(0, marker.data());
  // First Retry: only the stranger is there, under the old path.
  scope_.Attach(u"/dev/sdx", stranger);
  // The second answer is given after the stick returns as /dev/sdz.
  class ReplugHost : public ScriptedHost {
   public:
    std::function<void()> on_second;
    bool MessageDialog(const std::u16string& text, const std::u16string& a,
                       const std::u16string& b) override {
      if (shown.size() == 1 && on_second) on_second();
      return ScriptedHost::MessageDialog(text, a, b);
    }
  } host;
  host.answers = {true, true};
  host.on_second = [&] {
    disk_->SetGone(false);
    scope_.Attach(u"/dev/sdz", disk_);
  };
  EXPECT_TRUE(ReadSectorsRetrying(handle_, 0, 8, buffer_.data()));
  EXPECT_EQ(host.shown.size(), 2u);
  EXPECT_EQ(handle_.device_path, u"/dev/sdz");
  EXPECT_TRUE(buffer_ == disk_->Bytes(0, buffer_.size()));
  EXPECT_EQ(stranger->Transfers().size(), 0u);
}

TEST_F(ReconnectTest, OpenRetryingPromptsOnlyForUsb) {
  PartInfo record = RecordFor(u"/dev/gone", 40000, false);
  DiskHandle handle;
  EXPECT_FALSE(OpenFromPartInfoRetrying(handle, record));
  EXPECT_TRUE(host_.shown.empty());

  record.is_usb = 1;
  record.identity = disk_->Identity();
  host_.answers = {true, false};
  // The stick is not at the recorded path but is present as /dev/sdx: Retry finds it.
  EXPECT_TRUE(OpenFromPartInfoRetrying(handle, record));
  EXPECT_EQ(host_.shown.size(), 1u);
  EXPECT_EQ(handle.device_path, u"/dev/sdx");

  // A record whose identity names another device is refused at its path.
  record.device_path = u"/dev/sdx";
  record.identity = {"someone-else", 40000 * 512};
  EXPECT_FALSE(OpenFromPartInfo(handle, record));
}

TEST(DeviceIdentity, ImageFileIsFoundAgainByItsIdentity) {
  test::TempDir dir;
  const auto file = dir / "disk.img";
  std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
  auto identity = platform::QueryDeviceIdentity(platform::FromNativePath(file.string()));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->length, 4096u);
  EXPECT_EQ(platform::LocateDevice(*identity), platform::FromNativePath(file.string()));
  std::filesystem::remove(file);
  EXPECT_EQ(platform::LocateDevice(*identity), u"");
  EXPECT_FALSE(platform::QueryDeviceIdentity(u"/nonexistent/disk.img").has_value());
}

}  // namespace
}  // namespace salvor

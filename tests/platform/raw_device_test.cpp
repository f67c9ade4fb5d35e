#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/testing.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace salvor::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadPath;

const char* PathName(ReadPath path) {
  return path == ReadPath::kIoUring ? "IoUring" : "Thread";
}

std::vector<uint8_t> MakeImage(const fs::path& file, size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x12345678;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

// Opens `file` on `path`; nothing, without a failure, when io_uring is refused here.
std::unique_ptr<RawDevice> OpenOnPath(const fs::path& file, ReadPath path,
                                      bool uncancellable = false) {
  int error = 0;
  auto device = testing::OpenWith(FromNativePath(file.string()), error, {path, uncancellable});
  if (!device && path == ReadPath::kIoUring && error == ENOSYS) return nullptr;
  EXPECT_NE(device, nullptr) << file << ": " << std::strerror(error);
  if (device) {
    EXPECT_EQ(testing::ReadPathOf(*device), path);
  }
  return device;
}

struct ReadCase {
  uint64_t offset;
  uint32_t bytes;
};

// Reads each case and checks the bytes against the image; past the end a read is short
// with ENODATA and leaves the rest of the caller's buffer alone.
void CheckReads(RawDevice& device, const std::vector<uint8_t>& image) {
  const uint64_t size = image.size();
  const ReadCase cases[] = {
      {0, 512},
      {1, 1},
      {4095, 2},
      {4097, 8191},
      {123457, (1u << 20) + 333},  // spans two internal transfers
      {size - 100, 100},
      {size - 100, 300},  // runs past the end
      {size - 1, 4096},
      {size, 512},  // starts at the end
      {size + 8192, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " bytes " + std::to_string(c.bytes));
    std::vector<uint8_t> buffer(c.bytes + 16, 0xA5);
    int error = -1;
    const uint32_t got = device.Read(c.offset, c.bytes, buffer.data(), 5000, error);
    const uint64_t available = c.offset < size ? std::min<uint64_t>(size - c.offset, c.bytes) : 0;
    EXPECT_EQ(got, available);
    EXPECT_EQ(error, got == c.bytes ? 0 : ENODATA);
    if (got > 0) {
      EXPECT_EQ(std::memcmp(buffer.data(), image.data() + c.offset, got), 0);
    }
    for (size_t i = got; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xA5) << "written past the transferred bytes at " << i;
    }
  }
}

class RawDeviceImage : public ::testing::TestWithParam<std::tuple<ReadPath, const char*>> {};

TEST_P(RawDeviceImage, ReadsEqualTheImageAtAnyOffsetAndLength) {
  const auto [path, folder] = GetParam();
  if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is not available";
  char pattern[] = "salvor-rawdev-XXXXXX";
  const fs::path dir_pattern = fs::path(folder) / pattern;
  std::string dir_name = dir_pattern.string();
  ASSERT_NE(::mkdtemp(dir_name.data()), nullptr);
  const fs::path dir = dir_name;
  const fs::path file = dir / "disk.img";
  const auto image = MakeImage(file, 3 * 1024 * 1024 + 1234);  // the end is not aligned
  {
    test::UnchangedGuard unchanged(file);
    auto device = OpenOnPath(file, path);
    if (!device && !HasFailure()) {
      fs::remove_all(dir);
      GTEST_SKIP() << "io_uring is refused here";
    }
    if (device) {
      EXPECT_EQ(device->Length(), image.size());
      CheckReads(*device, image);
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(PathsAndFileSystems, RawDeviceImage,
                         ::testing::Combine(::testing::Values(ReadPath::kIoUring,
                                                              ReadPath::kThread),
                                            ::testing::Values("/tmp", "/dev/shm")),
                         [](const auto& info) {
                           return std::string(PathName(std::get<0>(info.param))) +
                                  (std::string(std::get<1>(info.param)) == "/tmp" ? "Tmp" : "Shm");
                         });

uint32_t QuickWait(uint32_t /*bytes*/) {
  return 5000;
}

// Requests of many pieces read the same bytes as single reads, on both read paths and on
// file systems with and without unbuffered access; past the end the request stops short
// with ENODATA and leaves the rest of the caller's buffer alone.
TEST_P(RawDeviceImage, ReadPiecesEqualsSingleReads) {
  const auto [path, folder] = GetParam();
  if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is not available";
  std::string dir_name = (fs::path(folder) / "salvor-pieces-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_name.data()), nullptr);
  const fs::path dir = dir_name;
  const fs::path file = dir / "disk.img";
  const auto image = MakeImage(file, 5 * 1024 * 1024 + 1536);
  const uint64_t size = image.size();
  {
    test::UnchangedGuard unchanged(file);
    auto device = OpenOnPath(file, path);
    if (!device && !HasFailure()) {
      fs::remove_all(dir);
      GTEST_SKIP() << "io_uring is refused here";
    }
    struct Case {
      uint64_t offset;
      uint32_t piece;
      uint64_t total;
    } cases[] = {
        {0, 1 << 20, 4 << 20},                     // scan-sized pieces, fewer than in flight
        {512, 128 << 10, 4 << 20},                 // 32 pieces: the window moves on
        {4096 * 3 + 512, 64 << 10, 700 << 10},     // unaligned start, short last piece
        {1, 5000, 100000},                         // nothing aligned at all
        {size - (300 << 10), 128 << 10, 1 << 20},  // the end cuts the third piece
        {size - 512, 4096, 64 << 10},              // the end inside the first piece
        {size, 512, 4096},                         // starts at the end
    };
    for (const auto& c : cases) {
      if (!device) break;
      SCOPED_TRACE("offset " + std::to_string(c.offset) + " piece " + std::to_string(c.piece) +
                   " total " + std::to_string(c.total));
      std::vector<uint8_t> buffer(c.total + 16, 0xA5);
      int error = -1;
      const uint64_t got =
          device->ReadPieces(c.offset, c.piece, c.total, buffer.data(), &QuickWait, error);
      const uint64_t available = c.offset < size ? std::min<uint64_t>(size - c.offset, c.total) : 0;
      EXPECT_EQ(got, available);
      EXPECT_EQ(error, got == c.total ? 0 : ENODATA);
      std::vector<uint8_t> single(c.piece);
      for (uint64_t at = 0; at < got; at += c.piece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(c.piece, got - at));
        int single_error = 0;
        ASSERT_EQ(device->Read(c.offset + at, n, single.data(), 5000, single_error), n);
        ASSERT_EQ(std::memcmp(buffer.data() + at, single.data(), n), 0) << "piece at " << at;
      }
      if (got > 0) {
        EXPECT_EQ(std::memcmp(buffer.data(), image.data() + c.offset, got), 0);
      }
      for (size_t i = got; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0xA5) << "written past the bytes read at " << i;
      }
    }
  }
  fs::remove_all(dir);
}

// Waits up to five seconds for abandoned transfers to come back.
bool WaitForAbandonedReads() {
  for (int i = 0; i < 500 && testing::AbandonedReads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AbandonedReads() == 0;
}

class RawDeviceOnPath : public ::testing::TestWithParam<ReadPath> {};

// A FIFO with a silent writer never delivers: every read of it hangs until data comes.
TEST_P(RawDeviceOnPath, HungReadTimesOutAndLateDataNeverReachesTheCaller) {
  const ReadPath path = GetParam();
  test::TempDir dir;
  const fs::path fifo = dir / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto device = OpenOnPath(fifo, path);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  std::vector<uint8_t> buffer(4096, 0x5A);
  int error = 0;
  EXPECT_EQ(device->Read(0, 4096, buffer.data(), 100, error), 0u);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_FALSE(IsDeviceGoneError(error));

  // Now the data arrives: a late completion must land anywhere but in `buffer`.
  const std::string late(4096, 'L');
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  EXPECT_TRUE(WaitForAbandonedReads());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A) << "the caller's buffer was written late";

  // The device still reads. A cancelled io_uring read left the data in the pipe; the
  // reader thread took it and threw it away, so it needs fresh data.
  if (path == ReadPath::kThread) {
    ASSERT_EQ(::write(writer, "fresh", 5), 5);
  }
  char next[5] = {};
  EXPECT_EQ(device->Read(0, 5, next, 2000, error), 5u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(next, 5), path == ReadPath::kThread ? "fresh" : "LLLLL");
  ::close(writer);
}

TEST_P(RawDeviceOnPath, RepeatedHangsStayBoundedAndRecover) {
  const ReadPath path = GetParam();
  test::TempDir dir;
  const fs::path fifo = dir / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto device = OpenOnPath(fifo, path);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::vector<uint8_t> buffer(512, 0x5A);
  for (int i = 0; i < 8; ++i) {
    int error = 0;
    EXPECT_EQ(device->Read(0, 512, buffer.data(), 30, error), 0u);
    EXPECT_EQ(error, ETIMEDOUT);
  }
  EXPECT_LE(testing::AbandonedReads(), 4);
  // Data for every stuck reader and one more arrives while the next read waits: the
  // stuck readers finish, and the waiting read gets its turn before its deadline.
  std::thread late_writer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string data(5 * 512, 'D');
    EXPECT_EQ(::write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  });
  std::vector<uint8_t> next(512, 0);
  int error = 0;
  EXPECT_EQ(device->Read(0, 512, next.data(), 3000, error), 512u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(next, std::vector<uint8_t>(512, 'D'));
  late_writer.join();
  EXPECT_TRUE(WaitForAbandonedReads());
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
  device.reset();
  ::close(writer);
}

// A read already handed to a disk cannot be called back: its buffer is set aside until
// the late completion lands in it, and the caller's memory is never involved.
TEST(RawDeviceIoUring, UncancellableReadParksItsBufferUntilTheLateCompletion) {
  test::TempDir dir;
  const fs::path fifo = dir / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto device = OpenOnPath(fifo, ReadPath::kIoUring, /*uncancellable=*/true);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::vector<uint8_t> buffer(4096, 0x5A);
  int error = 0;
  EXPECT_EQ(device->Read(0, 4096, buffer.data(), 50, error), 0u);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(testing::AbandonedReads(), 1);

  const std::string late(4096, 'L');
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ASSERT_EQ(::write(writer, "next", 4), 4);
  // The next read first collects the late completion, then reads what follows it.
  char next[4] = {};
  EXPECT_EQ(device->Read(0, 4, next, 2000, error), 4u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(next, 4), "next");
  EXPECT_EQ(testing::AbandonedReads(), 0);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A) << "the caller's buffer was written late";

  // Closing with a read still owed neither hangs nor frees memory the kernel may write.
  EXPECT_EQ(device->Read(0, 4096, buffer.data(), 50, error), 0u);
  EXPECT_EQ(error, ETIMEDOUT);
  device.reset();
  EXPECT_EQ(testing::AbandonedReads(), 0);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
  ::close(writer);
}

// Reads of the hung piece go to a FIFO that stays silent until the test writes to it.
class HangScope {
 public:
  explicit HangScope(const fs::path& fifo) {
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // io_uring answers EAGAIN at once on a non-blocking descriptor: the read must wait.
    if (reader_ >= 0) ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
  }
  ~HangScope() {
    if (writer_ >= 0) ::close(writer_);
    if (reader_ >= 0) ::close(reader_);
  }
  bool ok() const { return reader_ >= 0 && writer_ >= 0; }
  void HangAt(RawDevice& device, uint64_t offset) {
    testing::SimulateHangAt(device, offset, reader_);
  }
  // Gives the hung reads their data at last (a pipe's worth, more than they asked for).
  void Answer() {
    const std::string late(4096, 'L');
    for (int i = 0; i < 16; ++i) {
      [[maybe_unused]] const ssize_t w = ::write(writer_, late.data(), late.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
};

uint32_t ShortWait(uint32_t /*bytes*/) {
  return 100;
}

// A piece in the middle of a many-piece request that never answers: the pieces before it
// arrive, it and all after it are left alone, the error is the time-out, and the late
// completions land in the reader's own buffers, whether the kernel could cancel the read
// or the read had already gone to the disk.
class RawDeviceHungPiece : public ::testing::TestWithParam<bool> {};

TEST_P(RawDeviceHungPiece, LeavesThePieceAndTheRestUntouched) {
  const bool uncancellable = GetParam();
  test::TempDir dir;
  const fs::path file = dir / "disk.img";
  const auto image = MakeImage(file, 2 * 1024 * 1024);
  const fs::path fifo = dir / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HangScope hang(fifo);
  ASSERT_TRUE(hang.ok());
  test::UnchangedGuard unchanged(file);
  auto device = OpenOnPath(file, ReadPath::kIoUring, uncancellable);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  constexpr uint32_t kPiece = 16 << 10;
  constexpr uint64_t kTotal = 24 * kPiece;
  constexpr uint64_t kHung = 5;
  hang.HangAt(*device, kHung * kPiece);
  std::vector<uint8_t> buffer(kTotal, 0x5A);
  int error = 0;
  EXPECT_EQ(device->ReadPieces(0, kPiece, kTotal, buffer.data(), &ShortWait, error),
            kHung * kPiece);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(std::memcmp(buffer.data(), image.data(), kHung * kPiece), 0);
  const std::vector<uint8_t> untouched(buffer.begin() + kHung * kPiece, buffer.end());
  EXPECT_EQ(untouched, std::vector<uint8_t>(untouched.size(), 0x5A));
  if (uncancellable) {
    EXPECT_GE(testing::AbandonedReads(), 1);
  }

  hang.Answer();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The device reads on once the piece answers again, collecting the late completions.
  testing::SimulateHangAt(*device, 0, -1);
  std::vector<uint8_t> again(kTotal, 0);
  EXPECT_EQ(device->ReadPieces(0, kPiece, kTotal, again.data(), &ShortWait, error), kTotal);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::memcmp(again.data(), image.data(), kTotal), 0);
  EXPECT_EQ(testing::AbandonedReads(), 0);
  const std::vector<uint8_t> after(buffer.begin() + kHung * kPiece, buffer.end());
  EXPECT_EQ(after, untouched) << "the caller's buffer was written late";
  device.reset();
  EXPECT_EQ(testing::AbandonedReads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cancellation, RawDeviceHungPiece, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Uncancellable" : "Cancellable");
});

INSTANTIATE_TEST_SUITE_P(Paths, RawDeviceOnPath,
                         ::testing::Values(ReadPath::kIoUring, ReadPath::kThread),
                         [](const auto& info) { return std::string(PathName(info.param)); });

TEST(RawDevice, OpenFailuresNameTheirCause) {
  test::TempDir dir;
  int error = 0;
  EXPECT_EQ(OpenRawDevice(FromNativePath((dir / "absent").string()), error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(IsDeviceGoneError(error));
  EXPECT_EQ(OpenRawDevice(FromNativePath(dir.path().string()), error), nullptr);
  EXPECT_EQ(error, EISDIR);
  EXPECT_FALSE(IsDeviceGoneError(error));
}

TEST(RawDevice, DeviceGoneErrors) {
  for (int e : {ENODEV, ENXIO, ENOENT, ESHUTDOWN, ENOMEDIUM}) EXPECT_TRUE(IsDeviceGoneError(e));
  for (int e : {0, EIO, ETIMEDOUT, ENODATA, EINVAL, EACCES}) EXPECT_FALSE(IsDeviceGoneError(e));
}

TEST(RawDevice, NeverOpensForWriting) {
  test::TempDir dir;
  const fs::path file = dir / "ro.img";
  MakeImage(file, 8192);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  int error = 0;
  auto device = OpenRawDevice(FromNativePath(file.string()), error);
  ASSERT_NE(device, nullptr) << std::strerror(error);
  // The descriptor's access mode, as the kernel reports it for our open files.
  bool found = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key >> flags) {
      if (key == "flags:") break;
    }
    EXPECT_EQ(std::stoul(flags, nullptr, 8) & O_ACCMODE, static_cast<unsigned long>(O_RDONLY));
    found = true;
  }
  EXPECT_TRUE(found);
}

// A fake device answering every read with a fixed error.
class FailingDevice : public RawDevice {
 public:
  uint64_t Length() override { return 4096; }
  uint32_t Read(uint64_t, uint32_t, void*, uint32_t, int& error) override {
    error = EIO;
    return 0;
  }
};

TEST(RawDevice, OpenerCanBeReplacedAndRestored) {
  test::TempDir dir;
  const fs::path file = dir / "real.img";
  MakeImage(file, 4096 * 3);
  std::u16string seen;
  SetRawDeviceOpener([&](std::u16string_view path, int& error) -> std::unique_ptr<RawDevice> {
    seen = path;
    error = 0;
    return std::make_unique<FailingDevice>();
  });
  int error = 0;
  auto fake = OpenRawDevice(u"/dev/anything", error);
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(seen, u"/dev/anything");
  char byte;
  EXPECT_EQ(fake->Read(0, 1, &byte, 100, error), 0u);
  EXPECT_EQ(error, EIO);
  SetRawDeviceOpener({});
  auto real = OpenRawDevice(FromNativePath(file.string()), error);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->Length(), 4096u * 3);
}

// Runs a command and returns its first output line ("" on failure).
std::string FirstLine(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = ::pclose(pipe);
  if (!got || status != 0) return {};
  std::string out = line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Detaches a loop device in every case.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image)
      : path_(FirstLine("losetup -f --show -r '" + image.string() + "' 2>/dev/null")) {}
  ~LoopDevice() {
    if (!path_.empty()) test::RunCommand("losetup -d '" + path_ + "'");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// /proc refuses O_DIRECT as some file systems holding images do; reads go buffered.
TEST_P(RawDeviceOnPath, ReadsBufferedWhereUnbufferedIsRefused) {
  const ReadPath path = GetParam();
  const auto whole = ReadWholeFile(u"/proc/version");
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 13u);
  auto device = OpenOnPath("/proc/version", path);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  EXPECT_FALSE(testing::ReadsDirect(*device));
  char part[10] = {};
  int error = 0;
  EXPECT_EQ(device->Read(3, 10, part, 2000, error), 10u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(part, 10), std::string(whole->begin() + 3, whole->begin() + 13));
}

TEST_P(RawDeviceOnPath, ReadsARealBlockDevice) {
  const ReadPath path = GetParam();
  if (::geteuid() != 0 || !test::ToolAvailable("losetup")) {
    GTEST_SKIP() << "needs root and losetup to attach a loop device";
  }
  test::TempDir dir;
  const fs::path file = dir / "loop.img";
  const auto image = MakeImage(file, 2 * 1024 * 1024);
  test::UnchangedGuard unchanged(file);
  LoopDevice loop(file);
  if (loop.path().empty()) GTEST_SKIP() << "losetup could not attach " << file;
  auto device = OpenOnPath(loop.path(), path);
  if (!device) {
    if (!HasFailure()) GTEST_SKIP() << "io_uring is refused here";
    return;
  }
  EXPECT_TRUE(testing::ReadsDirect(*device));
  EXPECT_EQ(device->Length(), image.size());
  CheckReads(*device, image);
}

}  // namespace
}  // namespace salvor::platform

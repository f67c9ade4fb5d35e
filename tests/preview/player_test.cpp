// The media-player plugin through the program's factory: loading from the program's own
// folder, decoding the first pictures of camera clips from memory and through a found
// file's extents (a hole read as zeros), and its state walk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "preview/player_plugin.h"
#include "preview_fixture.h"

namespace salvor::preview {
namespace {

using test::PreviewDisk;

std::vector<uint8_t> Gunzip(const std::filesystem::path& path) {
  std::vector<uint8_t> out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (!in) return out;
  uint8_t chunk[65536];
  int n;
  while ((n = gzread(in, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
  gzclose(in);
  return out;
}

std::vector<uint8_t> DataFile(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(SALVOR_TEST_DATA_DIR) / relative;
  return relative.ends_with(".gz") ? Gunzip(path) : test::ReadFileBytes(path);
}

MediaReader MemoryReader(const std::vector<uint8_t>& data) {
  return [&data](uint64_t offset, uint8_t* buffer, uint32_t length) -> int64_t {
    if (offset >= data.size()) return 0;
    const uint64_t n = std::min<uint64_t>(length, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

// Pictures decoded before the end or the limit; each must be 320 x 240 and not blank.
int DecodeFrames(MediaPlayer& player, int limit) {
  int frames = 0;
  NodeThumbnail frame;
  for (int i = 0; i < limit * 20 && frames < limit; ++i) {
    const auto got = player.NextFrame(frame);
    if (got == MediaPlayer::Fetch::kEnd || got == MediaPlayer::Fetch::kError) break;
    if (got != MediaPlayer::Fetch::kFrame) continue;
    EXPECT_EQ(frame.width, 320u);
    EXPECT_EQ(frame.height, 240u);
    EXPECT_TRUE(frame.IsPicture());
    EXPECT_NE(std::count(frame.pixels.begin(), frame.pixels.end(), frame.pixels[0]),
              static_cast<ptrdiff_t>(frame.pixels.size()));
    ++frames;
  }
  return frames;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = CreatePlayerKernelPlugin();
    factory_ = plugin_->QueryService("PlayerFactory");
    ASSERT_TRUE(factory_) << plugin_->LoadError();
  }

  std::unique_ptr<PlayerKernelPlugin> plugin_;
  std::shared_ptr<PlayerFactory> factory_;
};

TEST_F(PlayerTest, CameraClipsPlayFromTheirFirstPictures) {
  for (const std::string clip :
       {"video/start.mp4", "video/end.mp4", "video/end.mov", "mts/clip1.m2ts.gz"}) {
    const std::vector<uint8_t> data = DataFile(clip);
    ASSERT_FALSE(data.empty()) << clip;
    auto player = factory_->CreatePlayer();
    ASSERT_TRUE(player);
    ASSERT_EQ(player->Open(MemoryReader(data), data.size()), SALVOR_PLAYER_OK) << clip;
    EXPECT_EQ(player->CurrentState(), MediaPlayer::kPlaying);
    EXPECT_GT(player->Duration(), 1.0) << clip;
    EXPECT_EQ(DecodeFrames(*player, 5), 5) << clip;
  }
}

TEST_F(PlayerTest, PlayButtonPausesResumesAndRestartsAtTheEnd) {
  const std::vector<uint8_t> data = DataFile("video/start.mp4");
  auto player = factory_->CreatePlayer();
  ASSERT_EQ(player->Open(MemoryReader(data), data.size()), SALVOR_PLAYER_OK);
  ASSERT_EQ(DecodeFrames(*player, 3), 3);
  EXPECT_GT(player->Position(), 0.0);
  ASSERT_TRUE(player->TogglePlay());
  EXPECT_EQ(player->CurrentState(), MediaPlayer::kPaused);
  NodeThumbnail frame;
  EXPECT_EQ(player->NextFrame(frame), MediaPlayer::Fetch::kNone);
  ASSERT_TRUE(player->TogglePlay());
  EXPECT_EQ(player->CurrentState(), MediaPlayer::kPlaying);
  // Play to the end, pause, and the play button starts from the beginning.
  int guard = 0;
  while (player->NextFrame(frame) != MediaPlayer::Fetch::kEnd && ++guard < 10000) {
  }
  EXPECT_LT(guard, 10000);
  EXPECT_GE(player->Position(), player->Duration() - 0.2);
  ASSERT_TRUE(player->TogglePlay());  // paused at the end
  ASSERT_TRUE(player->TogglePlay());  // resumes from 0
  double seconds = 99;
  for (int i = 0; i < 100 && player->NextFrame(frame, &seconds) != MediaPlayer::Fetch::kFrame;
       ++i) {
  }
  EXPECT_LT(seconds, 0.5);
  player->Stop();
  EXPECT_EQ(player->CurrentState(), MediaPlayer::kStopped);
  EXPECT_FALSE(player->TogglePlay());
}

TEST_F(PlayerTest, DamagedAndForeignDataAreRefusedWithTheirErrorIndex) {
  std::vector<uint8_t> noise(200000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 7919 >> 3);
  auto player = factory_->CreatePlayer();
  const int foreign = player->Open(MemoryReader(noise), noise.size());
  EXPECT_NE(foreign, SALVOR_PLAYER_OK);
  EXPECT_EQ(player->CurrentState(), MediaPlayer::kStopped);

  // Every read fails: the data could not be read (index 0).
  const int unreadable =
      player->Open([](uint64_t, uint8_t*, uint32_t) -> int64_t { return -1; }, 100000);
  EXPECT_EQ(PlayerErrorIndex(unreadable), 0);

  // A clip cut short still gives its first pictures.
  std::vector<uint8_t> cut = DataFile("video/start.mp4");
  cut.resize(cut.size() / 2);
  ASSERT_EQ(player->Open(MemoryReader(cut), cut.size()), SALVOR_PLAYER_OK);
  EXPECT_GE(DecodeFrames(*player, 3), 3);
}

TEST_F(PlayerTest, FoundFileWithAHolePlaysThroughItsExtents) {
  // The camera stream over three extents, out of order on the disk, with a hole in the
  // middle whose bytes read as zeros without touching the device.
  std::vector<uint8_t> clip = DataFile("mts/clip1.m2ts.gz");
  clip.resize(clip.size() / 512 * 512);
  const uint64_t sectors = clip.size() / 512;
  const uint64_t first = sectors / 2, hole = 64, last = sectors - first - hole;
  std::fill(clip.begin() + first * 512, clip.begin() + (first + hole) * 512, 0);
  PreviewDisk disk(sectors + 4096);
  disk.Store(2048 + last + 8, std::vector<uint8_t>(clip.begin(), clip.begin() + first * 512));
  disk.Store(2048, std::vector<uint8_t>(clip.begin() + (first + hole) * 512, clip.end()));
  ResultSet results;
  const uint32_t slot = disk.AddSlot(
      results, {PreviewDisk::File(6, u"00001.MTS", clip.size(), 160,
                                  {{2048 + last + 8, first}, {kSparseLba, hole}, {2048, last}})});
  test::UnchangedGuard unchanged(disk.Image());

  auto file = FoundFile::Open(results, NodeRef::Slot(slot, 6), disk.Device());
  ASSERT_TRUE(file);
  std::vector<uint8_t> read(clip.size());
  ASSERT_EQ(file->Read(0, read.data(), read.size()), clip.size());
  EXPECT_TRUE(read == clip);

  auto player = factory_->CreatePlayer();
  ASSERT_EQ(player->OpenNode(results, NodeRef::Slot(slot, 6), disk.Device()), SALVOR_PLAYER_OK);
  EXPECT_EQ(DecodeFrames(*player, 8), 8);
  // On through the hole to the end without an error.
  NodeThumbnail frame;
  MediaPlayer::Fetch got = MediaPlayer::Fetch::kFrame;
  for (int i = 0; i < 10000 && got != MediaPlayer::Fetch::kEnd && got != MediaPlayer::Fetch::kError;
       ++i)
    got = player->NextFrame(frame);
  EXPECT_EQ(got, MediaPlayer::Fetch::kEnd);
}

TEST(PlayerLibrary, LoadsOnlyPlainNamesFromTheProgramFolder) {
  std::string error;
  EXPECT_FALSE(platform::LoadProgramLibrary(u"../bin/libsalvorplay.so", &error));
  EXPECT_FALSE(platform::LoadProgramLibrary(u"/usr/lib/x86_64-linux-gnu/libz.so.1", &error));
  // A library of the system that is not beside the program is not found.
  EXPECT_FALSE(platform::LoadProgramLibrary(u"libz.so.1", &error));
  EXPECT_FALSE(CreatePlayerKernelPlugin(u"libnothere.so")->QueryService("PlayerFactory"));
  EXPECT_FALSE(CreatePlayerKernelPlugin()->QueryService("OtherService"));
}

}  // namespace
}  // namespace salvor::preview

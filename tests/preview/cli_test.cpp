// `salvor cat` and `salvor thumbnails` end to end on corpus images: the bytes of a carved
// file, its dump, thumbnails of pictures and of rebuilt camera videos, and how many of the
// corpus's pictures get one. The images are never changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "imaging/qt_picture_decoder.h"
#include "support/corpus_manifest.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor::test {
namespace {

namespace fs = std::filesystem;

// The counts stay 0 when stderr has no summary line. They become -1 when a summary line is present
// but does not parse into four numbers.
struct Summary {
  int pictures = 0, pictures_made = 0, videos = 0, videos_made = 0;
  std::vector<std::string> names;
  int status = -1;
};

// Runs `thumbnails` with stderr sent to a log and takes each stdout line as a written file's name.
// `before` goes ahead of the subcommand and `options` after it. Example: "thumbnails: 5 of 6
// pictures, 4 of 4 videos" gives pictures_made 5, pictures 6, videos_made 4 and videos 4.
Summary Thumbnails(const fs::path& image, const fs::path& out, const std::string& before = "",
                   const std::string& options = "") {
  Summary s;
  // The log sits in out's parent, not in out, so CheckPngs does not count it among the thumbnails.
  const std::string log = (out.parent_path() / "thumbnails.log").string();
  const std::string stdout_text = CommandOutput(
      SalvorCommand(before + "thumbnails " + options + " --to " + Quote(out) + " " + Quote(image)) +
          " 2>" + log,
      &s.status);
  std::istringstream lines(stdout_text);
  for (std::string line; std::getline(lines, line);) s.names.push_back(line);
  const std::string err = ReadFile(log);
  // The summary is searched for anywhere in stderr, so earlier warning lines don't stop the parse.
  const size_t at = err.find("thumbnails: ");
  if (at != std::string::npos &&
      std::sscanf(err.c_str() + at, "thumbnails: %d of %d pictures, %d of %d videos",
                  &s.pictures_made, &s.pictures, &s.videos_made, &s.videos) != 4)
    s.pictures_made = s.pictures = s.videos_made = s.videos = -1;
  return s;
}

// Every written file is a PNG thumbnail inside `out`.
void CheckPngs(const fs::path& out, const Summary& s) {
  // The 4096 x 4096 bounds are far above a thumbnail's size, so the decoded size is the file's own
  // and the 160-pixel checks test what was written.
  const imaging::QtPictureDecoder decoder;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    ++files;
    ASSERT_TRUE(entry.is_regular_file());
    const std::string bytes = ReadFile(entry.path());
    const auto picture = decoder.Decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        4096, 4096);
    ASSERT_TRUE(picture) << entry.path();
    EXPECT_LE(picture->width, 160u);
    EXPECT_LE(picture->height, 160u);
    EXPECT_EQ(entry.path().extension(), ".png");
  }
  // The file count must equal the number of printed names: every name had a file and nothing extra
  // was written.
  EXPECT_EQ(files, s.names.size());
}

class CliPreviewTest : public ::testing::Test {
 protected:
  // A missing image only adds a failure here; callers still ASSERT on the result to stop the test.
  std::optional<fs::path> Unpack(const std::string& name) {
    auto image = UnpackCorpusImage("generated/" + name + ".img.gz", dir_.path());
    if (!image) ADD_FAILURE() << "corpus image missing: " << name;
    return image;
  }
  TempDir dir_;
};

// For each scanned file whose first sector matches a JPEG in the manifest, `cat` must give the
// image's raw bytes from that offset, the manifest's hash over the original length, the same bytes
// through the slot-qualified path, and a hex dump.
TEST_F(CliPreviewTest, CatWritesACarvedFilesBytesAndItsDump) {
  if (!CorpusDir()) GTEST_SKIP() << "no corpus beside the checkout";
  auto image = Unpack("carve-raw");
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const auto manifest = LoadCorpusManifest("generated/carve-raw.json");
  int status = -1;
  const auto items = JsonItems(RunSalvor("scan --json " + Quote(*image), &status));
  ASSERT_EQ(status, 0);
  int checked = 0;
  for (const auto& item : items) {
    if (item["kind"] != "file" || item["extents"].empty()) continue;
    // Extents count sectors, so the first extent's start times 512 is the byte offset that the
    // manifest records.
    const uint64_t offset = item["extents"][0][0].get<uint64_t>() * 512;
    for (const auto& file : manifest["files"]) {
      if (file["offset"].get<uint64_t>() != offset || file["type"] != "jpg") continue;
      const std::string bytes =
          RunSalvor("cat " + Quote(*image) + " " + Quote(item["path"].get<std::string>()), &status);
      ASSERT_EQ(status, 0) << item["path"];
      ASSERT_EQ(bytes.size(), item["size"].get<uint64_t>());
      // The carved file's bytes are the image's from its first sector on.
      std::ifstream in(*image, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::string expected(bytes.size(), '\0');
      in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
      EXPECT_TRUE(bytes == expected) << item["path"];
      const uint64_t size = file["size"].get<uint64_t>();
      // Carving can give more bytes than the original file, so only the manifest's `size` bytes
      // are hashed, and only when that many are there.
      if (bytes.size() >= size) {
        EXPECT_EQ(Sha256Bytes(bytes.data(), size), file["sha256"]) << item["path"];
      }
      // The slot-qualified form names the same file; --hex gives the dump.
      const std::string qualified =
          item["slot"].get<std::string>() + "/" + item["path"].get<std::string>();
      EXPECT_EQ(RunSalvor("cat " + Quote(*image) + " " + Quote(qualified), &status), bytes);
      const std::string dump =
          RunSalvor("cat --hex " + Quote(*image) + " " + Quote(qualified), &status);
      EXPECT_EQ(status, 0);
      // The header line is 78 characters including its CR LF, so characters 78 to 93 are the first
      // data line's offset and the first three bytes, which are a JPEG's start marker.
      EXPECT_EQ(dump.rfind("Offset  0  1  2  3", 0), 0u);
      EXPECT_EQ(dump.substr(78, 16), "000000 FF D8 FF ");
      ++checked;
    }
  }
  // At least two matches ensure the loop did not pass without checking anything.
  EXPECT_GE(checked, 2);
  // Status 1 is expected for a path that is not in the image, and status 2 when the path argument
  // is left out.
  RunSalvor("cat " + Quote(*image) + " 'no/such/file.jpg'", &status);
  EXPECT_EQ(status, 1);
  RunSalvor("cat " + Quote(*image), &status);
  EXPECT_EQ(status, 2);
}

TEST_F(CliPreviewTest, ThumbnailsOfCarvedPicturesAndRebuiltVideos) {
  if (!CorpusDir()) GTEST_SKIP() << "no corpus beside the checkout";
  struct Run {
    std::string image, before, options;
    int pictures, videos;  // thumbnails expected at least
  };
  // Carved JPEG (two), PNG, GIF and BMP (PSD has no reader); the camera clips the video
  // editions rebuild from their fragments (two MP4 and a MOV, two camera streams), whose
  // first pictures come through the media player over their extents.
  const Run runs[] = {{"carve-raw", "", "", 5, 4},
                      {"video-fragments", "--edition MovRepair ", "--mode usb", 0, 3},
                      {"video-fragments", "--edition MtsRepair ", "--mode usb", 0, 2}};
  // n gives each run its own image and output folders, so the two runs over video-fragments don't
  // share files.
  int n = 0;
  for (const Run& run : runs) {
    const fs::path image_dir = dir_ / ("image" + std::to_string(n));
    fs::create_directory(image_dir);
    auto image = UnpackCorpusImage("generated/" + run.image + ".img.gz", image_dir);
    ASSERT_TRUE(image);
    const fs::path out = dir_ / ("thumbs" + std::to_string(n++));
    fs::create_directory(out);
    Summary s;
    {
      // The guard's scope covers only the thumbnails command, not the checks that follow.
      UnchangedGuard unchanged(*image);
      s = Thumbnails(*image, out, run.before, run.options);
    }
    ASSERT_EQ(s.status, 0) << run.image << run.before;
    CheckPngs(out, s);
    EXPECT_GE(s.pictures_made, run.pictures) << run.image << run.before;
    EXPECT_GE(s.videos_made, run.videos) << run.image << run.before;
    // Video runs also require every found video to get a thumbnail, not just the minimum.
    if (run.videos > 0) {
      EXPECT_EQ(s.videos_made, s.videos) << run.image << run.before;
    }
    fs::remove(*image);
  }
  int status = -1;
  // With --to left out the command must fail with status 2 before the missing image matters.
  RunSalvor("thumbnails " + Quote(dir_.path() / "missing.img"), &status);
  EXPECT_EQ(status, 2);  // --to is required
}

// How many pictures among the corpus's carved and deleted files get a thumbnail.
bool PictureName(const std::string& path) {
  // The extension is taken after the last dot and lower-cased: "photo.JPG" gives "jpg" and passes,
  // and a name with no dot fails.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "psd", "webp"})
    if (ext == known) return true;
  return false;
}

// The file name `thumbnails` gives an item: its slot label and path as one safe name.
std::string ThumbnailName(const std::string& slot, const std::string& path) {
  // Example: slot "S" and path "dir/a.jpg" give "S_dir_a.jpg.png"; each colon becomes a space.
  std::string name = slot + "/" + path + ".png";
  for (char& c : name) {
    if (c == '/') c = '_';
    if (c == ':') c = ' ';
  }
  return name;
}

// Reports, per image and in total, how many deleted pictures or pictures in carved slots got a
// thumbnail. It asserts only that each image gets at least one, and records the totals as test
// properties.
TEST_F(CliPreviewTest, CorpusPictureThumbnailCount) {
  if (!CorpusDir()) GTEST_SKIP() << "no corpus beside the checkout";
  int made = 0, pictures = 0;
  for (const std::string name : {"carve-raw", "fat16-deleted", "fat32-deleted", "exfat-deleted",
                                 "ntfs-deleted", "fat32-formatted", "ntfs-formatted"}) {
    auto image = Unpack(name);
    ASSERT_TRUE(image);
    const fs::path out = dir_ / (name + "-thumbs");
    fs::create_directory(out);
    Summary s;
    std::vector<nlohmann::json> items;
    std::set<std::string> carved_slots;
    {
      UnchangedGuard unchanged(*image);
      s = Thumbnails(*image, out);
      int status = -1;
      const std::string listing = RunSalvor("scan --json " + Quote(*image), &status);
      ASSERT_EQ(status, 0);
      items = JsonItems(listing);
      std::istringstream lines(listing);
      for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a line that isn't JSON into a discarded value, which
        // is_object filters out.
        const auto object = nlohmann::json::parse(line, nullptr, false);
        // A partition entry with an empty fs marks a carved slot; files in that slot count even
        // when they aren't flagged deleted.
        if (object.is_object() && object.value("partition", false) && object["fs"] == "")
          carved_slots.insert(object["slot"].get<std::string>());
      }
    }
    ASSERT_EQ(s.status, 0) << name;
    int image_made = 0, image_pictures = 0;
    for (const auto& item : items) {
      const std::string path = item["path"], slot = item["slot"];
      if (item["kind"] != "file" || !PictureName(path)) continue;
      if (!item["deleted"].get<bool>() && !carved_slots.count(slot)) continue;
      ++image_pictures;
      // A thumbnail is counted when a file with its expected name exists, because the Summary
      // counts cover every found picture.
      if (fs::exists(out / ThumbnailName(slot, path))) ++image_made;
    }
    EXPECT_GT(image_made, 0) << name;
    std::cout << "[ thumbnails ] " << name << ": " << image_made << " of " << image_pictures
              << " carved or deleted pictures (all found pictures: " << s.pictures_made << " of "
              << s.pictures << ")\n";
    made += image_made;
    pictures += image_pictures;
    fs::remove(*image);
    fs::remove_all(out);
  }
  std::cout << "[ thumbnails ] corpus: " << made << " of " << pictures
            << " carved or deleted pictures\n";
  RecordProperty("thumbnails", made);
  RecordProperty("pictures", pictures);
}

}  // namespace
}  // namespace salvor::test

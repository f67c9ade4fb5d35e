// Reading a node's data from a small image: resident values, holes, compressed units, the
// LZNT1 decoder and the cluster-bitmap window test.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/strings.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/record_builder.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::RecordBuilder;

// "abcabcabcabc": three literals, then one back reference of 9 bytes at distance 3.
const std::vector<uint8_t> kAbcChunk{0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0x00, 0x00};

TEST(Lznt1, DecodesLiteralsReferencesAndPlainChunks) {
  std::vector<uint8_t> out(64, 0xEE);
  auto n = Lznt1Decompress(kAbcChunk, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out.begin(), out.begin() + *n), "abcabcabcabc");

  // A plain chunk (flag bit clear) is copied; a short chunk followed by another is padded.
  std::vector<uint8_t> two{0x02, 0x30, 'x', 'y', 'z'};
  two.insert(two.end(), kAbcChunk.begin(), kAbcChunk.end());
  std::vector<uint8_t> big(8192);
  n = Lznt1Decompress(two, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4096u + 12u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 3), "xyz");
  EXPECT_EQ(big[3], 0);
  EXPECT_EQ(std::string(big.begin() + 4096, big.begin() + 4108), "abcabcabcabc");

  // Output is cut to the buffer.
  std::vector<uint8_t> small(5);
  n = Lznt1Decompress(kAbcChunk, small);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
}

TEST(Lznt1, RefusesMalformedStreams) {
  std::vector<uint8_t> out(64);
  const std::vector<std::vector<uint8_t>> bad{
      {0x05, 0xB0, 0x01, 0x00, 0x10},                 // a reference before any output
      {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x50},  // a reference further back than the chunk
      {0x40, 0xB0, 0x00, 'a'},                        // a chunk longer than the input
  };
  for (const auto& b : bad) EXPECT_FALSE(Lznt1Decompress(b, out));
}

// A 64-sector image with one cluster per sector; volume at LBA 0.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(64 * 512, 0);
    part_.boot_sector[13] = 1;
    part_.sector_count = 64;
    part_.fs_type = FsType::Ntfs;
  }
  void Fill(uint64_t lba, uint8_t byte) { std::fill_n(image_.begin() + lba * 512, 512, byte); }
  void Put(uint64_t lba, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), image_.begin() + lba * 512);
  }
  void Open() {
    path_ = dir_ / "volume.img";
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), image_.size());
    part_.device_path = Utf8ToUtf16(path_.string());
    ASSERT_TRUE(OpenDevice(handle_, part_.device_path));
  }
  void TearDown() override { Close(handle_); }

  std::vector<uint8_t> Read(const FileNode& node, uint64_t length, uint64_t* copied) {
    std::vector<uint8_t> out(length + 16, 0xEE);
    EXPECT_TRUE(ReadNodeData(handle_, node, part_, {}, length, out.data(), copied));
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path path_;
  std::vector<uint8_t> image_;
  PartInfo part_;
  DiskHandle handle_;
};

TEST_F(DataTest, ResidentCopiesAtMostTheCallersLength) {
  std::vector<uint8_t> value(600, 'r');
  Put(10, RecordBuilder(40).FileName(u"r.txt", 1, 5).ResidentData(value).Build(true));
  Open();
  FileNode node;
  std::vector<uint8_t> record(1024);
  ReadMftRecord(handle_, 10, record.data());
  ASSERT_TRUE(ParseFileRecord(record, part_, node));
  node.start_lba = 10;
  uint64_t copied = 0;
  auto out = Read(node, 16, &copied);
  EXPECT_EQ(copied, 16u);
  EXPECT_EQ(out[15], 'r');
  EXPECT_EQ(out[16], 0xEE) << "written past the caller's length";
  std::vector<uint8_t> part(8);
  EXPECT_EQ(ReadResidentData(handle_, 10, 596, 8, part.data(), false), 4u);
  EXPECT_EQ(ReadResidentData(handle_, 10, 600, 8, part.data(), false), 0u);
  EXPECT_EQ(ReadResidentData(handle_, 10, 0, 8, part.data(), true), 0u);
}

TEST_F(DataTest, HoleReadsZerosAndLaterRunsKeepTheirPlace) {
  Fill(2, 'A');
  Fill(3, 'X');  // where the last run would land if the hole moved the running LCN wrongly
  Fill(4, 'C');
  Open();
  FileNode node;
  node.SetKind(NodeKind::File);
  node.runs = {0x11, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x02};
  node.size = 3 * 512 - 100;
  uint64_t copied = 0;
  auto out = Read(node, 4096, &copied);
  EXPECT_EQ(copied, node.size);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[512], 0);
  EXPECT_EQ(out[1023], 0);
  EXPECT_EQ(out[1024], 'C');
  EXPECT_EQ(out[node.size - 1], 'C');
  EXPECT_EQ(out[node.size], 0xEE);
}

TEST_F(DataTest, CompressedUnitsAreDecompressedAndNeverHandedOutAsExtents) {
  Put(5, kAbcChunk);
  Fill(30, 'p');  // a second unit stored plain: all 16 clusters present
  for (int s = 31; s < 46; ++s) Fill(s, 'p');
  Open();
  FileNode node;
  node.SetKind(NodeKind::File);
  node.flags.Set(kNtfsCompressedFlag);
  // Unit 1: one cluster of LZNT1 at 5 and 15 holes; unit 2: 16 clusters at 30.
  node.runs = {0x11, 0x01, 0x05, 0x01, 0x0F, 0x11, 0x10, 0x19};
  node.size = 8192 + 100;
  uint64_t copied = 0;
  auto out = Read(node, node.size, &copied);
  EXPECT_EQ(copied, node.size);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(out[8191], 0);
  EXPECT_EQ(out[8192], 'p');
  EXPECT_EQ(out[8192 + 99], 'p');
  RunList runs;
  EXPECT_FALSE(GetNtfsNodeRuns(part_, node, runs));
}

TEST(NtfsBitmap, WindowFindsFreeClusters) {
  PartInfo part;
  part.start_lba = 1000;
  part.sector_count = 8 * 64;
  part.boot_sector[13] = 8;
  const std::vector<uint8_t> bitmap{0xFF, 0xFF, 0x7F, 0xFF};  // cluster 23 free
  struct Case {
    uint64_t first, last;
    bool free;
  } cases[] = {
      {1000, 1000 + 8 * 16 - 1, false},
      {1000 + 8 * 16, 1000 + 8 * 24 - 1, true},
      {1000 + 8 * 24, 1000 + 8 * 32 - 1, false},
      {1000 + 8 * 32, 1000 + 8 * 64 - 1, false},  // beyond the bitmap: allocated
      {0, 999, false},                            // outside the volume
      {5000, 6000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowHasFreeCluster(part, bitmap, c.first, c.last), c.free) << c.first;
  EXPECT_TRUE(WindowHasFreeCluster(part, {}, 0, 10));
}

}  // namespace
}  // namespace salvor

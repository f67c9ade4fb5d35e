// Copy runs over a fault disk: extents and sizes, clash and crafted names, the read-error
// policies, the reconnect prompt's Cancel, times, the report, the open action and
// whole-file reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "device/sector_reader.h"
#include "fs/found_file.h"
#include "platform/platform.h"
#include "recover/recover_fixture.h"
#include "recover/recovery_writer.h"
#include "recover/save_folder.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// The fault disk is attached under this path. The device and every partition refer to it, so all
// reads go to disk_.
constexpr char16_t kDevicePath[] = u"/dev/salvor-fault-recover";
// 8192 sectors * 512 = 4 MiB. The read-error test places its bad sector inside the second such
// chunk.
constexpr uint64_t kChunk = 8192 * 512;

// The writer takes UTF-16 paths; this converts from the native form.
std::u16string U16(const fs::path& path) {
  return platform::FromNativePath(path.string());
}

std::vector<uint8_t> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Each byte depends on the seed, on i * 7 and on i / 509, so sectors and seeds differ. For
// example, byte 509 is seed + 3564, which is seed + 236 mod 256.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 509);
  return bytes;
}

// Runs copies from a 40000-sector fault disk. host_ records every dialog and message the writer
// shows.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallRecoverTables();
    // Prompts and messages go to host_. TearDown removes it, so no later test uses a host this
    // fixture destroyed.
    InstallHost(&host_);
    disk_ = std::make_shared<test::FaultDisk>(40000, "fault-recover");
    devices_.Attach(kDevicePath, disk_);
    PartInfo device;
    device.device_path = device.description = kDevicePath;
    device.sector_count = device.device_sectors = 40000;
    device.kind = PartKind::Disk;
    device = WithDeviceIdentity(device);  // the reconnect prompt finds it through it
    results_.SetDevice(device);
    // All three queries answer empty, so the writer never looks at real storage on the test
    // machine.
    writer_.SetStorageQueries(
        {[](std::u16string_view) { return std::vector<platform::StorageSpan>{}; },
         [](std::u16string_view) { return std::vector<platform::StorageSpan>{}; },
         [](std::u16string_view) { return std::optional<uint64_t>(); }});
  }
  void TearDown() override { InstallHost(nullptr); }

  // Puts `data` on the disk from `lba` on.
  void Store(uint64_t lba, const std::vector<uint8_t>& data) {
    // Sector numbers become byte offsets at 512 bytes per sector.
    disk_->Put(lba * 512, data.data(), data.size());
  }

  // Empties the fixture's result set and adds a partition slot holding `nodes` below its
  // root; answers the slot.
  uint32_t AddSlot(const std::vector<FileNode>& nodes) {
    return AddSlotTo(results_, u"DATA", nodes);
  }
  static uint32_t AddSlotTo(ResultSet& results, const std::u16string& label,
                            const std::vector<FileNode>& nodes) {
    // A Carved partition covering the whole 40000 sectors of the same device.
    PartInfo part;
    part.device_path = kDevicePath;
    part.sector_count = 40000;
    part.fs_type = FsType::Carved;
    part.label = label;
    // The root and lost entries are created before the nodes are added below them.
    NodeTable& table = TableOf(part);
    table.CreateRootAndLost();
    for (const auto& node : nodes) table.AddNode(node, true, FsType::Carved);
    // The result set is reset only after the table is filled, then the partition is added as its
    // single slot.
    results.Reset();
    auto slot = results.AddPartition(std::move(part), false);
    EXPECT_TRUE(slot);
    // If adding fails, the EXPECT flags it and slot 0 is returned.
    return slot.value_or(0);
  }

  // The reference of the item at `path` ("dir/name") in `slot`.
  std::optional<NodeRef> Find(uint32_t slot, const std::vector<std::u16string>& path) {
    // Walks down from the root, one name at a time. The first name with no matching child gives
    // nullopt.
    NodeRef ref = NodeRef::Slot(slot, NodeTable::kRoot);
    for (const auto& name : path) {
      bool found = false;
      for (uint32_t child : results_.Children(ref, false)) {
        auto node = results_.GetNode(NodeRef::Slot(slot, child));
        if (node && node->name == name) {
          ref = NodeRef::Slot(slot, child);
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
    return ref;
  }

  // The slot's folder below the output root.
  fs::path SlotFolder(const fs::path& root) {
    // Each run writes one slot folder under Recovered. Any other count fails the test and, when
    // there is none, an empty path is returned.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(root / "Recovered"))
      entries.push_back(entry.path());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries[0];
  }

  test::RecordingHost host_;
  test::FaultDeviceScope devices_;
  std::shared_ptr<test::FaultDisk> disk_;
  test::TempDir out_;
  ResultSet results_;
  RecoveryWriter writer_;
};

TEST_F(CopyTest, FilesComeBackWithTheirTreeSizesAndTimes) {
  const auto one = Pattern(512, 1);
  const auto multi_a = Pattern(2048, 2), multi_b = Pattern(4096, 3);
  Store(100, one);
  Store(200, multi_a);
  Store(300, multi_b);
  Store(400, Pattern(2048, 4));
  FileNode tiny = test::TestNode(7, 6, u"one.bin", NodeKind::DeletedFile, 1);
  // A 64-sector extent for a 1-byte file, to show the read is cut to what the size needs.
  test::SetExtents(tiny, {{100, 64}});
  tiny.modified = PackTime(2021, 6, 7, 8, 9, 10);
  tiny.created = PackTime(2020, 1, 1, 0, 0, 0);
  FileNode multi = test::TestNode(8, 6, u"multi.bin", NodeKind::File, 5000);
  // The extents hold 2048 + 4096 bytes, but the size is 5000, so 2952 bytes are taken from the
  // second extent.
  test::SetExtents(multi, {{200, 4}, {300, 8}});
  FileNode readme = test::TestNode(10, 9, u"README", NodeKind::File, 2048, 400);
  FileNode empty = test::TestNode(11, 9, u"empty.txt", NodeKind::File, 0);
  // The names "..", "a/b" and the folder "a:b" are written as "__", "a_b" and "a b".
  FileNode dots = test::TestNode(12, 5, u"..", NodeKind::File, 2048, 400);
  FileNode slash = test::TestNode(13, 5, u"a/b", NodeKind::File, 2048, 400);
  const uint32_t slot =
      AddSlot({test::TestNode(6, 5, u"docs", NodeKind::Dir), tiny, multi,
               test::TestNode(9, 5, u"a:b", NodeKind::Dir), readme, empty, dots, slash});
  results_.SelectAll();
  // Only the copy's reads are logged from here on.
  disk_->ClearTransfers();
  const CopyOutcome outcome =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});

  EXPECT_TRUE(outcome.finished);
  // Six files, since the two directories are not counted.
  EXPECT_EQ(outcome.files_written, 6u);
  EXPECT_EQ(outcome.files_failed + outcome.files_short, 0u);
  const fs::path root = SlotFolder(out_.path());
  EXPECT_EQ(ReadBytes(root / "docs" / "one.bin"),
            std::vector<uint8_t>(one.begin(), one.begin() + 1));
  std::vector<uint8_t> expected_multi = multi_a;
  expected_multi.insert(expected_multi.end(), multi_b.begin(), multi_b.begin() + (5000 - 2048));
  EXPECT_EQ(ReadBytes(root / "docs" / "multi.bin"), expected_multi);
  EXPECT_EQ(fs::file_size(root / "a b" / "README"), 2048u);
  EXPECT_EQ(fs::file_size(root / "a b" / "empty.txt"), 0u);
  EXPECT_TRUE(fs::exists(root / "__"));
  EXPECT_TRUE(fs::exists(root / "a_b"));
  // The 1-byte file with a 64-sector extent read one sector.
  bool read_one_sector = false;
  for (const auto& t : disk_->Transfers()) {
    // The last read at sector 100 must be a single 512-byte sector.
    if (t.offset == 100 * 512) read_one_sector = t.bytes == 512;
  }
  EXPECT_TRUE(read_one_sector);
  struct stat st {};
  ASSERT_EQ(::stat((root / "docs" / "one.bin").c_str(), &st), 0);
  // The file's modification time is set from the node's packed time.
  EXPECT_EQ(st.st_mtime, *UnpackToUnixTime(tiny.modified));
  // The finish window reports the files and offers the folder.
  ASSERT_FALSE(host_.dialogs.empty());
  EXPECT_NE(host_.dialogs.back().find(GetText(u"RecoverEnd")), std::u16string::npos);
  EXPECT_NE(host_.dialogs.back().find(u"6 files"), std::u16string::npos);
  EXPECT_TRUE(host_.messages.empty());
  (void)slot;

  // A second run beside the first numbers the clashing names.
  const CopyOutcome again =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});
  // The extension stays last when a name clashes ("one (1).bin"). A name with no extension gets "
  // (1)" at the end.
  EXPECT_EQ(again.files_written, 6u);
  EXPECT_TRUE(fs::exists(root / "docs" / "one (1).bin"));
  EXPECT_TRUE(fs::exists(root / "a b" / "README (1)"));
}

// The data covers sectors 1000..9193: one 4 MiB chunk plus two sectors. Sector 9193 is set to fail
// and sector 9194 holds a 512-byte tail, making an 8195-sector extent.
TEST_F(CopyTest, ReadErrorPoliciesDecideWhatAnUnreadableChunkLeaves) {
  const auto data = Pattern(kChunk + 1024, 9);
  Store(1000, data);
  // The second chunk's sectors are readable, unreadable, readable: only the bad sector is
  // lost, and what comes before it is kept.
  disk_->FailSector(1000 + 8192 + 1);
  Store(1000 + 8192 + 2, Pattern(512, 3));
  FileNode big = test::TestNode(6, 5, u"big.bin", NodeKind::File, data.size() + 512);
  test::SetExtents(big, {{1000, 8195}});
  const uint32_t slot = AddSlot({big});
  results_.SelectAll();
  std::vector<uint8_t> whole = data;
  const auto tail = Pattern(512, 3);
  whole.insert(whole.end(), tail.begin(), tail.end());
  std::vector<uint8_t> zeroed = whole;
  // Under the zeros policy, only the 512 bytes of the failed sector (kChunk + 512 to kChunk +
  // 1024) become zeros.
  std::fill(zeroed.begin() + kChunk + 512, zeroed.begin() + kChunk + 1024, 0);
  const struct {
    uint32_t policy;
    std::vector<uint8_t> expected;
  } cases[] = {
      {kEmptyFileOnError, {}},
      {kKeepCopiedOnError, std::vector<uint8_t>(whole.begin(), whole.begin() + kChunk + 512)},
      {kZerosOnError, zeroed},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    host_.messages.clear();
    const CopyOutcome outcome = writer_.RecoverSelectedTo(results_, {U16(out.path()), 1, c.policy});
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(ReadBytes(SlotFolder(out.path()) / "big.bin"), c.expected) << c.policy;
    // Under every policy the file counts as failed or short, never as written.
    EXPECT_EQ(outcome.files_written, 0u) << c.policy;
    EXPECT_EQ(outcome.files_failed + outcome.files_short, 1u) << c.policy;
    EXPECT_GE(outcome.read_failures, 1u);
    ASSERT_EQ(host_.messages.size(), 1u) << c.policy;
    // The message carries the failure count, with a minimum of 1.
    EXPECT_EQ(host_.messages[0],
              Format16(Utf16ToUtf8(GetText(u"RecoverEncountErr")).c_str(),
                       static_cast<unsigned>(std::max<uint64_t>(outcome.read_failures, 1))));
  }
  (void)slot;
}

TEST_F(CopyTest, FilesThatComeOutShortAreReportedEvenWithoutReadErrors) {
  Store(50, Pattern(2048, 5));
  FileNode cut = test::TestNode(6, 5, u"cut.bin", NodeKind::File, 4096);
  // 4 sectors are 2048 bytes of a 4096-byte file.
  test::SetExtents(cut, {{50, 4}});  // the extents end before the size
  AddSlot({cut});
  results_.SelectAll();
  const CopyOutcome outcome =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.files_short, 1u);
  EXPECT_EQ(outcome.read_failures, 0u);
  ASSERT_EQ(host_.messages.size(), 1u);
  // With no read failures the count shown is 1, for the one short file.
  EXPECT_EQ(host_.messages[0], Format16(Utf16ToUtf8(GetText(u"RecoverEncountErr")).c_str(), 1u));
  EXPECT_EQ(outcome.problem_files.size(), 1u);
}

TEST_F(CopyTest, CancelAtTheReconnectPromptEndsTheRun) {
  Store(100, Pattern(4096, 6));
  // ENODEV makes the writer show the reconnect prompt rather than treat this as a plain bad
  // sector.
  disk_->FailSector(104, ENODEV);  // the device vanishes in the middle of the first file
  FileNode first = test::TestNode(6, 5, u"first.bin", NodeKind::File, 4096, 100);
  FileNode second = test::TestNode(7, 5, u"second.bin", NodeKind::File, 512, 100);
  AddSlot({first, second});
  results_.SelectAll();
  host_.answer_second = false;  // Cancel
  const CopyOutcome outcome =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});
  // Cancel stops the whole run: it is not finished, it ends with the RecoverTerminat message and
  // the second file is never written.
  EXPECT_FALSE(outcome.finished);
  EXPECT_TRUE(outcome.reconnect_cancelled);
  ASSERT_FALSE(host_.messages.empty());
  EXPECT_EQ(host_.messages.back(), GetText(u"RecoverTerminat"));
  EXPECT_FALSE(fs::exists(SlotFolder(out_.path()) / "second.bin"));
}

TEST_F(CopyTest, AStoppedCopyLeavesNothingUnderTheFilesName) {
  Store(100, Pattern(4096, 6));
  disk_->FailSector(104, ENODEV);  // the device vanishes in the middle of the file
  AddSlot({test::TestNode(6, 5, u"first.bin", NodeKind::File, 4096, 100)});
  results_.SelectAll();
  host_.answer_second = false;  // Cancel at the reconnect prompt
  const CopyOutcome outcome =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});
  EXPECT_FALSE(outcome.finished);
  const fs::path folder = SlotFolder(out_.path());
  // The partial copy of the first file is removed, and it still counts as failed.
  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
  EXPECT_EQ(outcome.files_failed, 1u);
}

TEST_F(CopyTest, UsbContactHintOnlyForUsbDevicesNotForImages) {
  Store(100, Pattern(1024, 6));
  disk_->FailSector(101);
  AddSlot({test::TestNode(6, 5, u"a.bin", NodeKind::File, 1024, 100)});
  const struct {
    PartKind kind;
    uint32_t disk;
    bool hint;
  } cases[] = {{PartKind::Disk, 2, true}, {PartKind::Image, kImageFileDiskNumber, false}};
  // Both cases set is_usb, yet only the disk kind gets the contact hint; the image does not.
  for (const auto& c : cases) {
    PartInfo device = results_.Device();
    device.is_usb = 1;
    device.kind = c.kind;
    device.disk_number = c.disk;
    results_.SetDevice(device);
    results_.SelectAll();
    test::TempDir out;
    host_.messages.clear();
    writer_.RecoverSelectedTo(results_, {U16(out.path()), 1, kZerosOnError});  // no retry prompt
    ASSERT_FALSE(host_.messages.empty());
    EXPECT_EQ(host_.messages[0].find(GetText(u"MaybeUsbPoorContact")) != std::u16string::npos,
              c.hint)
        << c.kind;
  }
}

TEST_F(CopyTest, NothingCheckedAndBadFoldersAreRefusedBeforeAnyCopy) {
  AddSlot({test::TestNode(6, 5, u"a.bin", NodeKind::File, 512, 100)});
  // With nothing selected, the run does not start and one message asks for a selection.
  EXPECT_FALSE(writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, 1}).started);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0], GetText(u"SelRecoverFile"));
  results_.SelectAll();
  // A folder that does not exist is refused before anything is created under the output root.
  EXPECT_FALSE(writer_.RecoverSelectedTo(results_, {U16(out_.path() / "missing"), 1, 1}).started);
  EXPECT_EQ(host_.messages.back(), GetText(u"SaveDirErr"));
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(CopyTest, OpenCopiesIntoAPrivateFolderAndOpensTheFileItCreated) {
  Store(100, Pattern(1024, 7));
  const uint32_t slot = AddSlot({test::TestNode(6, 5, u"photo.jpg", NodeKind::File, 1000, 100)});
  const NodeRef ref = *Find(slot, {u"photo.jpg"});
  // Open copies go into a new subfolder below this base.
  const fs::path base = out_ / "DataRecoveryTemp";
  writer_.SetTempFolderBase(U16(base));
  std::vector<std::u16string> launched;
  writer_.SetOpenLauncher([&](const std::u16string& path) {
    launched.push_back(path);
    return true;
  });
  std::u16string first;
  ASSERT_TRUE(writer_.OpenItem(results_, ref, &first));
  const fs::path first_path = platform::ToNativePath(first);
  const auto stored = Pattern(1024, 7);
  EXPECT_EQ(ReadBytes(first_path), std::vector<uint8_t>(stored.begin(), stored.begin() + 1000));
  EXPECT_EQ(first_path.parent_path().parent_path(), base);
  // The subfolder is open to its owner only, and its name is not left as the literal
  // "open-XXXXXX".
  EXPECT_EQ(fs::status(first_path.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_NE(first_path.parent_path().filename().string(), "open-XXXXXX");

  // While a viewer holds the first copy, the next open gets its own name and opens it.
  std::ifstream held(first_path);
  std::u16string second;
  ASSERT_TRUE(writer_.OpenItem(results_, ref, &second));
  EXPECT_NE(second, first);
  // The second copy sits in the same folder under a numbered name.
  EXPECT_EQ(fs::path(platform::ToNativePath(second)).filename(), "photo (1).jpg");
  EXPECT_EQ(launched, (std::vector<std::u16string>{first, second}));

  // Copies nobody holds are deleted by the next open; more than ten held ones stop it.
  held.close();
  std::vector<std::ifstream> viewers;
  std::u16string path;
  // Eleven opens while each copy is held. The two earlier, now unheld copies are deleted along the
  // way.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(writer_.OpenItem(results_, ref, &path));
    viewers.emplace_back(platform::ToNativePath(path));
  }
  // The two earlier copies went; the eleven held ones stay.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(first_path.parent_path()), fs::directory_iterator()),
      11);
  host_.messages.clear();
  // With eleven held copies the twelfth open is refused and shows one message.
  EXPECT_FALSE(writer_.OpenItem(results_, ref, &path));
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0], GetText(u"CloseTempFileToOpenNew"));
}

TEST_F(CopyTest, TwoResultSetsAndWritersStayApart) {
  Store(100, Pattern(1024, 21));
  Store(200, Pattern(1024, 22));
  const uint32_t slot = AddSlot({test::TestNode(6, 5, u"first.bin", NodeKind::File, 1000, 100)});
  // A second set on the same device, listed by another front end with its own writer.
  ResultSet other;
  // Both sets read the same device, each through its own slot and sectors.
  other.SetDevice(results_.Device());
  const uint32_t other_slot =
      AddSlotTo(other, u"OTHER", {test::TestNode(6, 5, u"second.bin", NodeKind::File, 1000, 200)});
  results_.SelectAll();
  other.SelectAll();

  test::TempDir other_out;
  RecoveryWriter other_writer;
  const CopyOutcome first =
      writer_.RecoverSelectedTo(results_, {U16(out_.path()), 1, kKeepCopiedOnError});
  const CopyOutcome second =
      other_writer.RecoverSelectedTo(other, {U16(other_out.path()), 1, kKeepCopiedOnError});
  EXPECT_EQ(first.files_written, 1u);
  EXPECT_EQ(second.files_written, 1u);
  const auto stored = Pattern(1024, 22);
  EXPECT_TRUE(fs::exists(SlotFolder(out_.path()) / "first.bin"));
  EXPECT_EQ(ReadBytes(SlotFolder(other_out.path()) / "second.bin"),
            std::vector<uint8_t>(stored.begin(), stored.begin() + 1000));
  // Each writer remembers its own folder and counts its own files.
  EXPECT_EQ(writer_.LastFolder(), U16(out_.path()));
  EXPECT_EQ(other_writer.LastFolder(), U16(other_out.path()));
  // Totals count only this writer's file; the other's 1000 bytes show up only in its own totals.
  EXPECT_EQ(writer_.Totals().files, 1u);
  EXPECT_EQ(other_writer.Totals().bytes, 1000u);

  // Open copies belong to their writer: the one that goes removes its own, not the other's.
  std::u16string kept, removed;
  writer_.SetTempFolderBase(U16(out_ / "temp"));
  writer_.SetOpenLauncher([](const std::u16string&) { return true; });
  {
    RecoveryWriter passing;
    passing.SetTempFolderBase(U16(other_out / "temp"));
    passing.SetOpenLauncher([](const std::u16string&) { return true; });
    ASSERT_TRUE(passing.OpenItem(other, NodeRef::Slot(other_slot, 6), &removed));
    ASSERT_TRUE(writer_.OpenItem(results_, *Find(slot, {u"first.bin"}), &kept));
    EXPECT_TRUE(fs::exists(platform::ToNativePath(removed)));
  }
  EXPECT_FALSE(fs::exists(platform::ToNativePath(removed)));
  EXPECT_TRUE(fs::exists(platform::ToNativePath(kept)));
}

TEST_F(CopyTest, WholeFileReadsAndRanges) {
  const auto a = Pattern(1024, 11), b = Pattern(2048, 12);
  Store(200, a);
  Store(300, b);
  FileNode file = test::TestNode(6, 5, u"f.bin", NodeKind::File, 3000);
  // The extents hold 1024 + 2048 bytes for a 3000-byte file, so 1976 bytes of b are used.
  test::SetExtents(file, {{200, 2}, {300, 4}});
  const uint32_t slot = AddSlot({file});
  const NodeRef ref = *Find(slot, {u"f.bin"});
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.begin() + 1976);
  std::vector<uint8_t> buffer(4000, 0xEE);
  // The read is capped at the file size, not at the 4000-byte buffer.
  EXPECT_EQ(ReadFileData(results_, ref, buffer.data(), 4000), 3000u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
  // Asking for 0x4000001 bytes (64 MiB plus one) gives 0.
  EXPECT_EQ(ReadFileData(results_, ref, buffer.data(), 0x4000001), 0u);

  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, results_.Device()));
  RunList runs(2);
  runs[0].start_lba = 200;
  runs[0].sectors = 2;
  runs[1].start_lba = 300;
  runs[1].sectors = 4;
  std::vector<uint8_t> range(700);
  // Offset 900 crosses the extent boundary at 1024: 124 bytes come from the first extent and 576
  // from the second.
  EXPECT_EQ(ReadRange(handle, runs, 900, range.data(), range.size()), 700u);
  EXPECT_TRUE(std::equal(range.begin(), range.end(), expected.begin() + 900));
  // From offset 3000, the extents hold only 3072 - 3000 = 72 bytes.
  EXPECT_EQ(ReadRange(handle, runs, 3000, range.data(), 100), 72u);  // up to the extents' end
  disk_->FailSector(301);
  range.resize(3000);
  // With sector 301 failing, only the first extent's 1024 bytes count, and the handle is marked
  // cancelled.
  EXPECT_EQ(ReadRange(handle, runs, 0, range.data(), range.size()), 1024u);
  EXPECT_TRUE(handle.cancelled);
  Close(handle);
}

}  // namespace
}  // namespace salvor

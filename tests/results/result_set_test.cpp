/*
 * Exercises ResultSet, the store of result slots shown to listeners: Reset makes four fixed slots
 * (0 for category and type folders, 1 and 2 for date folders, 3 for carved files), and partitions
 * with files are appended from slot 4. Each test registers the two listener ids kTree and kList
 * and installs a RecordingHost, so every notification the set sends can be taken and compared in
 * order. Partitions come from small hand-built node tables whose numbers and sizes the expected
 * counts are traced from. The tests cover labels, display mode, tri-state checking, file counts,
 * lookups that recheck references, rebuilds, fake views, and a reader thread racing resets.
 */
#include "results/result_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/config.h"
#include "base/host.h"
#include "carving/catalogue.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// An event the host was told: the window it is for (0: the main window), its name and its
// arguments.
struct Event {
  uint64_t window = 0;
  std::string name;
  // Signed and 64-bit so that uint32_t slot and node numbers and a negative display mode such as
  // -1 all fit; arguments a notification lacks stay 0, so expected events can be written with
  // trailing fields left out.
  int64_t first = 0;
  int64_t second = 0;
  // The defaulted comparison compares all four fields, which lets whole event vectors be compared
  // with EXPECT_EQ.
  bool operator==(const Event&) const = default;
};

// Records each listener notification as an Event in arrival order. Dialogs and messages are
// dropped, and MessageDialog always answers false. A mutex guards the list because the set may be
// driven from more than one thread.
class RecordingHost final : public Host {
 public:
  bool MessageDialog(const std::u16string&, const std::u16string&, const std::u16string&) override {
    return false;
  }
  void ShowMessage(const std::u16string&) override {}
  // FirstResults carries no window, so it is recorded against window 0.
  void FirstResults() override { Record({0, "FirstResults"}); }
  void CheckChanged(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Record({window, "CheckChanged", slot_ref, number});
  }
  void NodeRenamed(ListenerId window, uint32_t slot_ref, uint32_t number) override {
    Record({window, "NodeRenamed", slot_ref, number});
  }
  void ResultsRebuilt(ListenerId window, uint32_t slot) override {
    Record({window, "ResultsRebuilt", slot});
  }
  void SlotAdded(ListenerId window, uint32_t slot) override { Record({window, "SlotAdded", slot}); }
  void CarvedFileAdded(ListenerId window) override { Record({window, "CarvedFileAdded"}); }
  void DisplayModeChanged(ListenerId window, int32_t mode) override {
    Record({window, "DisplayModeChanged", mode});
  }
  // Hands back everything recorded so far and leaves the list empty, so each step compares only
  // the events it caused; tests call it once up front to drop the events left over from setup.
  std::vector<Event> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void Record(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs the English tables process-wide and then builds the catalogue; labels checked below,
// such as "Documents" and "30 Day", are expected from these texts.
void InstallEnglishTexts() {
  SoftTables tables = test::EnglishTables();
  InstallProcessTables(std::move(tables));
  BuildCatalogue();
}

// The default type code 46 is the one the test's jpg files use; d.txt alone is given 150, the only
// code the only_text selections accept.
FileNode Node(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
              uint64_t size = 0, uint8_t type = 46) {
  FileNode node;
  node.number = number;
  node.parent = parent;
  node.name = std::move(name);
  node.SetKind(kind);
  node.size = size;
  node.type_code = type;
  return node;
}

// root 5 -> dir 6 {file 7 (100 B), file 8 (20 B)}, dir 9 {file 10 (3 B)}, file 11 (4 B)
PartInfo SmallPartition(std::u16string label = u"DATA") {
  // Four files, one of them deleted, totalling 100 + 20 + 3 + 4 = 127 bytes, the figure CountFiles
  // is expected to report for root 5.
  PartInfo part;
  part.label = std::move(label);
  part.fs_type = FsType::Ntfs;
  // CreateRootAndLost makes the root numbered 5, which every parent number below relies on.
  NodeTable& table = TableOf(part);
  table.CreateRootAndLost();
  table.AddNode(Node(6, 5, u"docs", NodeKind::Dir), true, FsType::Carved);
  table.AddNode(Node(7, 6, u"a.jpg", NodeKind::File, 100), true, FsType::Carved);
  table.AddNode(Node(8, 6, u"b.jpg", NodeKind::DeletedFile, 20), true, FsType::Carved);
  table.AddNode(Node(9, 5, u"more", NodeKind::Dir), true, FsType::Carved);
  table.AddNode(Node(10, 9, u"c.jpg", NodeKind::File, 3), true, FsType::Carved);
  table.AddNode(Node(11, 5, u"d.txt", NodeKind::File, 4, 150), true, FsType::Carved);
  return part;
}

// Holds a directory but no file, so AddPartition rejects it and Rebuild skips it.
PartInfo EmptyPartition() {
  PartInfo part;
  part.fs_type = FsType::Fat32;
  NodeTable& table = TableOf(part);
  table.CreateRootAndLost();
  table.AddNode(Node(6, 5, u"empty", NodeKind::Dir), true, FsType::Carved);
  return part;
}

// Two listener ids; a change made on behalf of one of them is reported only to the others.
constexpr ListenerId kTree = 11;
constexpr ListenerId kList = 22;

// Installs the texts when made, so that a member declared after it sees them.
struct EnglishTexts {
  EnglishTexts() { InstallEnglishTexts(); }
};

class ResultSetTest : public ::testing::Test {
 protected:
  // The recorder is installed before the listeners register, so it sees every event from the first
  // one; TearDown removes it so no later code reaches a host that belongs to a destroyed fixture.
  void SetUp() override {
    InstallHost(&host_);
    results_.Register(kTree);
    results_.Register(kList);
  }
  void TearDown() override { InstallHost(nullptr); }

  // A reference that no longer resolves (hidden, filtered out or stale) reads as Unchecked, just
  // like an unchecked node.
  CheckState State(uint32_t slot, uint32_t number) {
    auto node = results_.GetNode(NodeRef::Slot(slot, number));
    return node ? node->GetCheckState() : CheckState::Unchecked;
  }

  EnglishTexts texts_;  // before results_, whose slots take their labels when it is made
  RecordingHost host_;
  ResultSet results_;
};

TEST_F(ResultSetTest, ResetMakesTheFixedSlotsAndAnnouncesTheCarvedSlot) {
  // Switching away from the default first shows that Reset restores kModePartitionTrees.
  ASSERT_TRUE(results_.SetDisplayMode(kModeByType));
  host_.Take();
  results_.Reset();
  EXPECT_EQ(results_.GetDisplayMode(), kModePartitionTrees);
  ASSERT_EQ(results_.SlotCount(), 4u);
  EXPECT_EQ(results_.Slot(3)->fs_type, FsType::Carved);
  // The carved slot's root label carries its file count, 0 right after a reset.
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(3, 5))->name, u"00 Files found by type   (0 files)");
  // Slot 0 holds the category folders and, below them, the type folders.
  auto document = results_.GetNode(NodeRef::Slot(0, kCategoryDocument));
  ASSERT_TRUE(document);
  EXPECT_EQ(*document->name, u"Documents");
  auto word = results_.GetNode(NodeRef::Slot(0, kTypeWordFolder));
  ASSERT_TRUE(word);
  EXPECT_EQ(word->parent, kCategoryDocument);
  // Without classification the date folders are not made.
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(1, 2015)));
  // Reset announces only the carved slot 3, once to each listener, and sends no display-mode
  // event.
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kTree, "SlotAdded", 3}, {kList, "SlotAdded", 3}}));

  // With true, Reset also makes the date folders that were missing above.
  results_.Reset(true);
  // The day node's number is an expression written out in the test; it must resolve in slot 1 to a
  // folder labelled "30 Day", while slot 2 numbers its year folders by the year itself.
  auto day = results_.GetNode(NodeRef::Slot(1, 2760 + 35 * 372 + 1 * 31 + 29));
  ASSERT_TRUE(day);
  EXPECT_EQ(*day->name, u"30 Day");
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(2, 2015))->name, u"2015 Year");
}

TEST_F(ResultSetTest, AddPartitionAppendsOnlyPartitionsWithFiles) {
  host_.Take();
  // A table without files gets no slot: the return is 0, the count stays at 4 and nothing is
  // announced.
  EXPECT_FALSE(results_.AddPartition(EmptyPartition(), true));
  EXPECT_EQ(results_.SlotCount(), 4u);
  EXPECT_TRUE(host_.Take().empty());

  // The first partition with files takes slot 4, and its root label gains the "01" prefix and the
  // count of 4 files.
  const auto slot = results_.AddPartition(SmallPartition(), true);
  ASSERT_EQ(slot, 4u);
  EXPECT_EQ(results_.Slot(4)->nodes->file_total, 4u);
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(4, 5))->name, u"01 DATA   (4 files)");
  EXPECT_EQ(
      host_.Take(),
      (std::vector<Event>{{kTree, "SlotAdded", 4}, {kList, "SlotAdded", 4}, {0, "FirstResults"}}));

  // The type selection prunes; without notify no listener hears of it, and a second
  // partition is no first result.
  const TypeAccept only_text = [](uint8_t code) { return code == 150; };
  // only_text keeps d.txt alone, so the new slot counts 1 file, and folder 6, which held only jpg
  // files, is pruned away.
  ASSERT_EQ(results_.AddPartition(SmallPartition(u"B"), false, only_text), 5u);
  EXPECT_EQ(results_.Slot(5)->nodes->file_total, 1u);
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(5, 6)));
  EXPECT_TRUE(host_.Take().empty());
}

TEST_F(ResultSetTest, PartitionLabels) {
  struct Case {
    std::u16string label;
    FsType fs_type;
    uint32_t listing;
    std::optional<std::u16string> mounted;
    bool is_volume;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"DATA", FsType::Ntfs, ListingMode::Whole, std::nullopt, true, u"02 DATA   (4 files)"},
      {u"", FsType::Ntfs, ListingMode::DeletedOnly, std::nullopt, false,
       u"02  Deleted files NTFS  (4 files)"},
      {u"", FsType::RebuiltExfat, ListingMode::LiveOnly, std::nullopt, false,
       u"02  Existing files Exfat  (4 files)"},
      {u"USB", FsType::Fat32, ListingMode::Whole, u"/media/usb", true,
       u"02 USB (/media/usb)   (4 files)"},
      // The volume is gone (or carries another letter): its label alone.
      {u"USB", FsType::Fat32, ListingMode::Whole, std::nullopt, true, u"02 USB   (4 files)"},
  };
  // Each case resets and first adds a partition labelled "first", so the case's partition lands in
  // slot 5 and carries the "02" prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
    // The presence callback stands in for a mounted-volume lookup: when it returns a path, a
    // volume's label shows it in brackets.
    results_.SetVolumePresence([&](const PartInfo&) { return c.mounted; });
    results_.Reset();
    results_.AddPartition(SmallPartition(u"first"), false);
    PartInfo part = SmallPartition(c.label);
    part.fs_type = c.fs_type;
    part.is_volume = c.is_volume;
    part.nodes->listing_mode = c.listing;
    ASSERT_EQ(results_.AddPartition(std::move(part), false), 5u);
    EXPECT_EQ(*results_.GetNode(NodeRef::Slot(5, 5))->name, c.expected);
  }
  // The view label has no space between the count and "files", unlike the partition and directory
  // labels.
  EXPECT_EQ(ViewLabel(1, 12), u"01  Files by creation date     (12files)");
  FileNode dir = Node(6, 5, u"docs", NodeKind::Dir);
  dir.file_count = 3;
  EXPECT_EQ(DirectoryLabel(dir), u"docs     (3 files)");
}

TEST_F(ResultSetTest, ChangesReachEveryListenerButTheSender) {
  host_.Take();
  // Sent on behalf of kTree, the change reaches kList alone, carrying mode 2.
  ASSERT_TRUE(results_.SetDisplayMode(kModeByModified, kTree));
  // Modes 3 and -3 are refused and leave the mode unchanged.
  EXPECT_FALSE(results_.SetDisplayMode(3));
  EXPECT_FALSE(results_.SetDisplayMode(-3));
  EXPECT_EQ(results_.GetDisplayMode(), kModeByModified);
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kList, "DisplayModeChanged", 2}}));

  results_.Unregister(kList);
  // kList is gone and kTree is registered a second time, yet a change with no sender reaches kTree
  // only once, carrying -1 for filter mode.
  results_.Register(kTree);  // registering twice delivers once
  results_.SetDisplayMode(kModeFilterResults);
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kTree, "DisplayModeChanged", -1}}));
}

TEST_F(ResultSetTest, ToggleCheckSpreadsDownAndDerivesAncestors) {
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  host_.Take();
  using S = CheckState;
  struct Step {
    uint32_t toggle;
    std::vector<std::pair<uint32_t, S>> expect;
  };
  // Traced on the small partition: checking 7 alone leaves its sibling 8 unchecked, so 6 and root
  // 5 turn Partial; toggling a Partial node checks it and everything below it; once 6, 9 and 11
  // are all checked, 5 turns Checked; toggling 5 then sets or clears the whole tree.
  const Step steps[] = {
      {7, {{7, S::Checked}, {8, S::Unchecked}, {6, S::Partial}, {5, S::Partial}}},
      // A partial folder becomes checked with everything below it.
      {6, {{6, S::Checked}, {7, S::Checked}, {8, S::Checked}, {5, S::Partial}}},
      {9, {{9, S::Checked}, {10, S::Checked}, {5, S::Partial}}},
      {11, {{11, S::Checked}, {5, S::Checked}}},
      {7, {{7, S::Unchecked}, {6, S::Partial}, {5, S::Partial}}},
      {5, {{5, S::Checked}, {6, S::Checked}, {7, S::Checked}, {10, S::Checked}}},
      {5, {{5, S::Unchecked}, {6, S::Unchecked}, {7, S::Unchecked}, {11, S::Unchecked}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.toggle);
    ASSERT_TRUE(results_.ToggleCheck(NodeRef::Slot(4, step.toggle), kTree));
    for (const auto& [number, state] : step.expect) EXPECT_EQ(State(4, number), state) << number;
    // Each toggle sent by kTree produces exactly one CheckChanged for kList, carrying slot 4 and
    // the toggled number.
    EXPECT_EQ(host_.Take(), (std::vector<Event>{{kList, "CheckChanged", 4, step.toggle}}));
  }
  // An unknown number in a live slot and a slot past the end both fail.
  EXPECT_FALSE(results_.ToggleCheck(NodeRef::Slot(4, 99)));
  EXPECT_FALSE(results_.ToggleCheck(NodeRef::Slot(9, 5)));
}

TEST_F(ResultSetTest, CountsOfCheckedAndAllFiles) {
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  ASSERT_EQ(results_.AddPartition(SmallPartition(u"B"), false), 5u);
  EXPECT_EQ(results_.CountAllChecked(), (FileCount{0, 0}));
  EXPECT_TRUE(results_.CheckedRoots().empty());

  results_.ToggleCheck(NodeRef::Slot(4, 7));
  results_.ToggleCheck(NodeRef::Slot(4, 8));
  results_.ToggleCheck(NodeRef::Slot(5, 10));
  // Files 7 (100 B) and 8 (20 B) under folder 6 give {2, 120}; adding file 10 (3 B) in slot 5
  // gives {3, 123} across all slots.
  EXPECT_EQ(results_.CountChecked(NodeRef::Slot(4, 6)), (FileCount{2, 120}));
  EXPECT_EQ(results_.CountChecked(NodeRef::Slot(4, 7)), (FileCount{1, 100}));
  EXPECT_EQ(results_.CountAllChecked(), (FileCount{3, 123}));
  // CountFiles ignores check state: all four files of the partition, 127 bytes.
  EXPECT_EQ(results_.CountFiles(NodeRef::Slot(4, 5)), (FileCount{4, 127}));
  // CheckedRoots lists the slots holding anything checked, here one in each partition slot.
  EXPECT_EQ(results_.CheckedRoots(), (std::vector<uint32_t>{4, 5}));

  results_.SelectAll();
  // SelectAll checks both partition slots, 2 × 4 files and 2 × 127 = 254 bytes, but leaves the
  // fixed slots' folders unchecked.
  EXPECT_EQ(results_.CountAllChecked(), (FileCount{8, 254}));
  EXPECT_EQ(State(4, 5), CheckState::Checked);
  EXPECT_EQ(State(0, kCategoryDocument), CheckState::Unchecked);

  // In filter mode only matching nodes are seen, counted and listed.
  for (uint32_t n : {5u, 6u, 7u}) results_.GetNode(NodeRef::Slot(4, n))->SetFilterMatch(true);
  results_.SetDisplayMode(kModeFilterResults);
  EXPECT_EQ(results_.CountChecked(NodeRef::Slot(4, 5)), (FileCount{1, 100}));
  EXPECT_EQ(results_.Children(NodeRef::Slot(4, 5), false), (std::vector<uint32_t>{6}));
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(4, 8)));
  EXPECT_EQ(results_.CheckedRoots(), (std::vector<uint32_t>{4}));
}

TEST_F(ResultSetTest, NodeRefsAreRecheckedOnEveryLookup) {
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  EXPECT_TRUE(results_.GetNode(NodeRef::Slot(4, 7)));
  // Each part of a reference is checked on lookup: number 0, a number past the table, a slot not
  // yet filled, a far-out slot, a view reference with no views installed, and an invalid reference
  // kind all fail.
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(4, 0)));
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(4, 1'999'999)));
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(5, 5)));
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(0xFFFF, 5)));
  EXPECT_FALSE(results_.GetNode(NodeRef::View(0, 5)));  // no views installed
  EXPECT_FALSE(results_.GetNode(NodeRef{0xFFFFFFFF, 5}));

  // A node flagged Hidden no longer resolves, even through a direct slot reference.
  results_.GetNode(NodeRef::Slot(4, 10))->flags.Set(NodeFlag::Hidden);
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(4, 10)));

  // A node handed out before a reset stays readable; the reference itself is stale.
  std::shared_ptr<FileNode> held = results_.GetNode(NodeRef::Slot(4, 7));
  results_.Reset();
  EXPECT_FALSE(results_.GetNode(NodeRef::Slot(4, 7)));
  EXPECT_FALSE(results_.ToggleCheck(NodeRef::Slot(4, 7)));
  EXPECT_EQ(results_.CountFiles(NodeRef::Slot(4, 5)), (FileCount{0, 0}));
  EXPECT_EQ(*held->name, u"a.jpg");
}

TEST_F(ResultSetTest, ChildrenLeaveOutSelfReferencesHiddenAndNamelessNodes) {
  PartInfo part = SmallPartition();
  NodeTable& table = *part.nodes;
  // Node 12 is live but Hidden, and folder 13 holds no file, so AddPartition prunes it.
  table.AddNode(Node(12, 5, u"hidden.jpg", NodeKind::File, 1), true, FsType::Carved);
  table.LookupNode(12)->flags.Set(NodeFlag::Hidden);
  table.AddNode(Node(13, 5, u"empty", NodeKind::Dir), true, FsType::Carved);
  ASSERT_EQ(results_.AddPartition(std::move(part), false), 4u);
  // Pruning dropped the empty folder; give the root a self-reference and a dangling child.
  auto root = results_.GetNode(NodeRef::Slot(4, 5));
  root->children.insert(root->children.begin(), 5);
  root->children.push_back(1234);

  // The self-reference 5, the dangling 1234 and hidden node 12 are all skipped; with true, file 11
  // is left out as well, leaving the two folders.
  EXPECT_EQ(results_.Children(NodeRef::Slot(4, 5), false), (std::vector<uint32_t>{6, 9, 11}));
  EXPECT_EQ(results_.Children(NodeRef::Slot(4, 5), true), (std::vector<uint32_t>{6, 9}));
  EXPECT_TRUE(results_.Children(NodeRef::Slot(4, 7), false).empty());
  EXPECT_TRUE(results_.Children(NodeRef::Slot(4, 77), false).empty());
}

TEST_F(ResultSetTest, PathToFollowsParentsAndRefusesLoops) {
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  // The path runs from the node up to the root, both ends included; an unknown node gives an empty
  // path.
  EXPECT_EQ(results_.PathTo(4, 7), (std::vector<uint32_t>{7, 6, 5}));
  EXPECT_EQ(results_.PathTo(4, 5), (std::vector<uint32_t>{5}));
  EXPECT_TRUE(results_.PathTo(4, 99).empty());
  // Folders 6 and 9 now name each other as parent, so the chain from 7 never reaches 5 and PathTo
  // gives up with an empty path.
  results_.GetNode(NodeRef::Slot(4, 6))->parent = 9;
  results_.GetNode(NodeRef::Slot(4, 9))->parent = 6;
  EXPECT_TRUE(results_.PathTo(4, 7).empty());
  // Ancestors of a looping chain are recomputed once each, and the toggle ends.
  EXPECT_TRUE(results_.ToggleCheck(NodeRef::Slot(4, 7)));
}

TEST_F(ResultSetTest, RenameNode) {
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  host_.Take();
  // An empty name and an unknown node are both refused.
  EXPECT_FALSE(results_.RenameNode(NodeRef::Slot(4, 7), u""));
  EXPECT_FALSE(results_.RenameNode(NodeRef::Slot(4, 70), u"x"));
  // Slashes and question marks are stored as given; the notice goes only to kTree, since kList
  // asked for the rename.
  ASSERT_TRUE(results_.RenameNode(NodeRef::Slot(4, 7), u"new/name?.jpg", kList));
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(4, 7))->name, u"new/name?.jpg");
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kTree, "NodeRenamed", 4, 7}}));
}

TEST_F(ResultSetTest, CarvedFilesGoBelowTheirTypeFolderFrom233Up) {
  host_.Take();
  FileNode jpg = Node(0, 46, u"00000001.jpg", NodeKind::File, 512, 46);
  // The number 0 passed in is not used: carved files are numbered from 233 on, and their type-46
  // folder in slot 3 is created under kCategoryPhoto.
  const uint32_t first = results_.AddCarvedFile(jpg);
  EXPECT_EQ(first, 233u);
  EXPECT_EQ(results_.AddCarvedFile(jpg), 234u);
  auto folder = results_.GetNode(NodeRef::Slot(3, 46));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent, kCategoryPhoto);
  EXPECT_EQ(results_.PathTo(3, 233), (std::vector<uint32_t>{233, 46, kCategoryPhoto, 5}));
  EXPECT_EQ(results_.Slot(3)->nodes->file_total, 2u);
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(3, 5))->name, u"00 Files found by type   (2 files)");
  // Each carved file is announced to both listeners, and only the first one is followed by
  // FirstResults.
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kTree, "CarvedFileAdded"},
                                              {kList, "CarvedFileAdded"},
                                              {0, "FirstResults"},
                                              {kTree, "CarvedFileAdded"},
                                              {kList, "CarvedFileAdded"}}));
  // With a carved file present, the first partition is no first result.
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  EXPECT_TRUE(host_.Take().empty());
}

TEST_F(ResultSetTest, RebuildReplacesTheCarvedSlotAndAppendsTheRest) {
  PartInfo carved;
  carved.fs_type = FsType::Carved;
  carved.label = u"Carved";
  TableOf(carved).CreateRootAndLost();
  TableOf(carved).AddNode(Node(233, 5, u"x.jpg", NodeKind::File, 9), true, FsType::Carved);
  std::vector<PartInfo> parts;
  parts.push_back(SmallPartition(u"A"));
  parts.push_back(EmptyPartition());
  // The carved table replaces slot 3, the empty partition is skipped, and A and B are appended as
  // slots 4 and 5.
  parts.push_back(carved);
  parts.push_back(SmallPartition(u"B"));
  results_.SetDisplayMode(kModeByType);
  host_.Take();
  results_.Rebuild(std::move(parts));
  EXPECT_EQ(results_.GetDisplayMode(), kModePartitionTrees);
  ASSERT_EQ(results_.SlotCount(), 6u);
  EXPECT_EQ(results_.Slot(3)->label, u"Carved");
  EXPECT_EQ(results_.Slot(4)->label, u"A");
  EXPECT_EQ(results_.Slot(5)->label, u"B");
  // Rebuild announces slot 3 as added, sends ResultsRebuilt carrying 4 to both listeners, then
  // sends FirstResults once.
  EXPECT_EQ(host_.Take(), (std::vector<Event>{{kTree, "SlotAdded", 3},
                                              {kList, "SlotAdded", 3},
                                              {kTree, "ResultsRebuilt", 4},
                                              {kList, "ResultsRebuilt", 4},
                                              {0, "FirstResults"}}));
}

TEST_F(ResultSetTest, RebuildNeverPrunesATableThatIsShown) {
  PartInfo part = SmallPartition();
  ASSERT_EQ(results_.AddPartition(part, false), 4u);
  std::shared_ptr<FileNode> held = results_.GetNode(NodeRef::Slot(4, 7));
  const TypeAccept only_text = [](uint8_t code) { return code == 150; };
  std::vector<PartInfo> again{part};  // shares the table slot 4 shows
  // Because slot 4 shows the very table being passed in, the selection is applied to a new table
  // rather than pruning the shared one.
  results_.Rebuild(std::move(again), only_text);
  ASSERT_EQ(results_.SlotCount(), 5u);
  EXPECT_EQ(results_.Slot(4)->nodes->file_total, 1u);
  EXPECT_NE(results_.Slot(4)->nodes, part.nodes);
  // The table the reader was shown is as it was.
  EXPECT_EQ(*held->name, u"a.jpg");
  // The original table still lists both files under folder 6, and the node handed out earlier is
  // unchanged.
  EXPECT_EQ(part.nodes->LookupNode(6)->childCount(), 2u);
}

// A fake by-type view: root 5 with folder 46 (standing for slot 0's folder 46) holding one
// entry that stands for file 7 of the first partition slot.
class FakeViews final : public ResultViews {
 public:
  void Clear() override { classified.clear(); }
  void Init() override { ++inits; }
  // Records each slot it is asked to classify and checks that the slot lies within the span it was
  // given.
  void ClassifySlot(std::span<const std::shared_ptr<PartInfo>> slots, uint32_t slot,
                    StatusMailbox* /*status*/) override {
    EXPECT_LT(slot, slots.size());
    classified.push_back(slot);
  }
  // Only view 0 exists; its root and folder 46 map to slot 0's nodes of the same numbers, and
  // entry 233 maps to file 7 in slot 4.
  std::optional<NodeRef> Target(uint32_t view, uint32_t number) const override {
    if (view != 0) return std::nullopt;
    if (number == 5) return NodeRef::Slot(0, 5);
    if (number == 46) return NodeRef::Slot(0, 46);
    if (number == 233) return NodeRef::Slot(4, 7);
    return std::nullopt;
  }
  std::optional<uint32_t> Parent(uint32_t, uint32_t number) const override {
    if (number == 5 || number == 46) return 5u;
    if (number == 233) return 46u;
    return std::nullopt;
  }
  std::vector<uint32_t> ChildrenOf(uint32_t, uint32_t number) const override {
    if (number == 5) return {46};
    if (number == 46) return {233};
    return {};
  }
  // View 0 reports one file, which makes slot 0's root label read "(1files)".
  uint32_t FileTotal(uint32_t view) const override { return view == 0 ? 1 : 0; }

  int inits = 0;
  std::vector<uint32_t> classified;
};

TEST_F(ResultSetTest, ViewReferencesResolveThroughTheViews) {
  auto views = std::make_shared<FakeViews>();
  results_.SetViews(views);
  // Reset(true) initialises the views once, and each partition added afterwards is classified by
  // its slot number.
  results_.Reset(true);
  EXPECT_EQ(views->inits, 1);
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  EXPECT_EQ(views->classified, (std::vector<uint32_t>{4}));
  EXPECT_EQ(*results_.GetNode(NodeRef::Slot(0, 5))->name, u"00  Files by type     (1files)");

  // A view reference resolves to the real node it targets, so its name is a.jpg; view 1 is unknown
  // and resolves to nothing.
  auto file = results_.GetNode(NodeRef::View(0, 233));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->name, u"a.jpg");
  EXPECT_FALSE(results_.GetNode(NodeRef::View(1, 233)));
  EXPECT_EQ(results_.Children(NodeRef::View(0, 5), false), (std::vector<uint32_t>{46}));
  EXPECT_EQ(results_.CountFiles(NodeRef::View(0, 5)), (FileCount{1, 100}));

  // Checking through the view checks the real file and derives the view's folders.
  ASSERT_TRUE(results_.ToggleCheck(NodeRef::View(0, 233)));
  EXPECT_EQ(State(4, 7), CheckState::Checked);
  EXPECT_EQ(State(0, 46), CheckState::Checked);
  EXPECT_EQ(State(0, 5), CheckState::Checked);
  EXPECT_EQ(results_.CountChecked(NodeRef::View(0, 5)), (FileCount{1, 100}));
  // The views are detached before the test ends, so the set does not keep the fake.
  results_.SetViews(nullptr);
}

// A reader walks the set while another thread resets and rebuilds it over and over; the
// sanitizer build turns any use of a freed table into a failure.
TEST_F(ResultSetTest, ReadersSurviveResetAndRebuild) {
  // With no listeners registered, the busy loops below send no notifications.
  results_.Unregister(kTree);
  results_.Unregister(kList);
  ASSERT_EQ(results_.AddPartition(SmallPartition(), false), 4u);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    std::shared_ptr<FileNode> held;
    while (!stop.load()) {
      // Keeps the last node it got, which must stay readable across any number of resets and
      // rebuilds.
      if (auto node = results_.GetNode(NodeRef::Slot(4, 7))) held = node;
      if (held) {
        EXPECT_EQ(*held->name, u"a.jpg");
      }
      for (uint32_t child : results_.Children(NodeRef::Slot(4, 5), false))
        results_.GetNode(NodeRef::Slot(4, child));
      const FileCount count = results_.CountFiles(NodeRef::Slot(4, 5));
      // 0 while the slot is empty between Reset and AddPartition, 4 for a full table, and 1 after
      // an only_text rebuild.
      EXPECT_TRUE(count.files == 0 || count.files == 4 || count.files == 1) << count.files;
      results_.PathTo(4, 10);
      results_.ToggleCheck(NodeRef::Slot(4, 6));
      if (auto slot = results_.Slot(4)) {
        // The read lock is held while the slot's table is touched directly, outside ResultSet's
        // own calls.
        auto lock = results_.ReadLock();
        EXPECT_TRUE(slot->nodes->LookupNode(5));
      }
      reads.fetch_add(1);
    }
  });
  const TypeAccept only_text = [](uint8_t code) { return code == 150; };
  // Runs at least 150 rounds and keeps going until the reader has made 50 passes, so the two
  // threads truly overlap.
  for (int round = 0; round < 150 || reads.load() < 50; ++round) {
    results_.Reset();
    results_.AddPartition(SmallPartition(), false);
    results_.AddCarvedFile(Node(0, 46, u"c.jpg", NodeKind::File, 1, 46));
    // The second part is a copy of slot 4's PartInfo, so it shares the table being shown; odd
    // rounds pass only_text, which exercises the rebuild that must not prune a shown table.
    std::vector<PartInfo> parts{SmallPartition(), *results_.Slot(4)};
    results_.Rebuild(std::move(parts), round % 2 ? only_text : TypeAccept{});
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace salvor

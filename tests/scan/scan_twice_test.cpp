// Scans one after the other in one process: each scan owns what it remembers (the
// directories already read, the NTFS metadata extents, the files only directory indexes
// name), so a scan lists what a fresh process lists, whatever the process scanned before.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "app/startup.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/scan_request.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor {
namespace {

// One line per listed item: slot, path, size and whether it is deleted.
using Listing = std::set<std::string>;

std::string Line(const std::string& slot, const std::string& path, uint64_t size, bool deleted) {
  return slot + "|" + path + "|" + std::to_string(size) + "|" + (deleted ? "deleted" : "live");
}

void Walk(const NodeTable& table, uint32_t number, const std::string& prefix, uint32_t depth,
          const std::string& slot, Listing& out) {
  const FileNode* dir = table.LookupNode(number);
  if (!dir || depth > 4096) return;
  for (uint32_t child : dir->children) {
    if (child == number || child == NodeTable::kRoot) continue;
    const FileNode* node = table.LookupNode(child);
    if (!node) continue;
    const std::string path = prefix + Utf16ToUtf8(*node->name);
    out.insert(Line(slot, path, node->size, node->IsDeleted()));
    if (node->IsDir()) Walk(table, child, path + "/", depth + 1, slot, out);
  }
}

// What the result set of this process holds, in the form the listing of `salvor scan`
// prints it.
Listing ResultListing() {
  ResultSet& results = CurrentResults();
  const auto slots = results.Slots();
  auto lock = results.ReadLock();
  Listing out;
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
    const PartInfo& part = *slots[slot];
    if (!part.Nodes) continue;
    const FileNode* root = part.Nodes->LookupNode(NodeTable::kRoot);
    const std::string label =
        root && root->name ? Utf16ToUtf8(*root->name) : Utf16ToUtf8(part.Label);
    Walk(*part.Nodes, NodeTable::kRoot, "", 0, label, out);
  }
  return out;
}

Listing ScanHere(const std::filesystem::path& image) {
  EXPECT_EQ(StartScan(kModeDeep, ScanTarget::Image(platform::FromNativePath(image.string()))),
            StartScanResult::kStarted);
  for (int i = 0; i < 1200 && ScanThreadsRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ScanThreadsRunning()) << "the scan did not end";
  if (ScanThreadsRunning()) StopScan();
  WaitForScanThreads();
  return ResultListing();
}

Listing ScanInFreshProcess(const std::filesystem::path& image) {
  int status = -1;
  const std::string out = test::RunSalvor("scan --json " + test::Quote(image), &status);
  EXPECT_EQ(status, 0);
  Listing listing;
  for (const auto& item : test::JsonItems(out))
    listing.insert(Line(item["slot"].get<std::string>(), item["path"].get<std::string>(),
                        item["size"].get<uint64_t>(), item["deleted"].get<bool>()));
  return listing;
}

TEST(ScansInOneProcess, EachListsWhatAFreshProcessLists) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  std::vector<std::filesystem::path> images;
  for (const char* name : {"fat32-deleted", "ntfs-deleted", "exfat-deleted"}) {
    const auto image =
        test::UnpackCorpusImage(std::string("generated/") + name + ".img.gz", dir.path());
    ASSERT_TRUE(image) << name;
    images.push_back(*image);
  }
  test::UnchangedGuard fat(images[0]), ntfs(images[1]), exfat(images[2]);

  app::Application application;
  std::u16string message;
  ASSERT_EQ(application.Start(app::StartupOptions{}, message), app::StartupStatus::kOk)
      << Utf16ToUtf8(message);

  // Every image, then the first again: the second scan of an image lists what the first
  // did, and what a process of its own lists.
  std::vector<Listing> here;
  for (const auto& image : images) here.push_back(ScanHere(image));
  const Listing again = ScanHere(images[0]);
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_GT(here[i].size(), 10u) << images[i];
    EXPECT_EQ(here[i], ScanInFreshProcess(images[i])) << images[i];
  }
  EXPECT_EQ(again, here[0]);
}

}  // namespace
}  // namespace salvor

// Scans in one process, one after the other and side by side: each scan owns what it
// remembers (its state and threads, the directories already read, the NTFS metadata
// extents, the files only directory indexes name, the starts it listed), so a scan lists
// what a fresh process lists, whatever else the process scans.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/scan_wiring.h"
#include "app/startup.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"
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

// What a result set holds, in the form the listing of `salvor scan` prints it.
Listing ResultListing(const ResultSet& results) {
  const auto slots = results.Slots();
  auto lock = results.ReadLock();
  Listing out;
  for (uint32_t slot = ResultSet::kCarvedSlot; slot < slots.size(); ++slot) {
    const PartInfo& part = *slots[slot];
    if (!part.nodes) continue;
    const FileNode* root = part.nodes->LookupNode(NodeTable::kRoot);
    const std::string label =
        root && root->name ? Utf16ToUtf8(*root->name) : Utf16ToUtf8(part.label);
    Walk(*part.nodes, NodeTable::kRoot, "", 0, label, out);
  }
  return out;
}

// Waits for a scan to end; one that runs for two minutes is a hang.
void WaitForEnd(ScanSession& session) {
  for (int i = 0; i < 1200 && session.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(session.Running()) << "the scan did not end";
  if (session.Running()) session.Stop();
  session.Join();
}

// A scan through the scan button, as the front ends start it.
Listing ScanHere(const std::filesystem::path& image) {
  ResultSet results;
  NextScanSettings settings;
  std::shared_ptr<ScanSession> session;
  EXPECT_EQ(StartScan(kModeDeep, ScanTarget::Image(platform::FromNativePath(image.string())),
                      results, settings, app::FrontEndScanServices(), session),
            StartScanResult::kStarted);
  if (!session) return {};
  WaitForEnd(*session);
  return ResultListing(results);
}

// A deep scan of `image` into `results`, started directly: the scan button refuses a scan
// while another runs, a library user need not.
std::shared_ptr<ScanSession> StartImageScan(const std::filesystem::path& image,
                                            ResultSet& results) {
  std::u16string refusal;
  const std::optional<PartInfo> record =
      MakeTargetRecord(ScanTarget::Image(platform::FromNativePath(image.string())), refusal);
  EXPECT_TRUE(record) << Utf16ToUtf8(refusal);
  if (!record) return nullptr;
  auto session = std::make_shared<ScanSession>();
  session->device = *record;
  session->device.scan_mode = EffectiveScanMode(kModeDeep, *record);
  session->mode = session->device.scan_mode;
  session->settings = FirstScanSettings(session->mode, session->device);
  session->results = &results;
  session->SetState(kScanRunning);
  StartScanThread(session);
  return session;
}

void StartApplication(app::Application& application) {
  std::u16string message;
  ASSERT_EQ(application.Start(app::StartupOptions{}, message), app::StartupStatus::kOk)
      << Utf16ToUtf8(message);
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
  StartApplication(application);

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

TEST(ScansInOneProcess, SideBySideEachListsWhatItListsAlone) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  std::vector<std::filesystem::path> images;
  for (const char* name : {"fat32-deleted", "ntfs-deleted"}) {
    const auto image =
        test::UnpackCorpusImage(std::string("generated/") + name + ".img.gz", dir.path());
    ASSERT_TRUE(image) << name;
    images.push_back(*image);
  }
  test::UnchangedGuard fat(images[0]), ntfs(images[1]);
  app::Application application;
  StartApplication(application);

  std::vector<Listing> alone;
  std::vector<uint64_t> alone_reads;
  for (const auto& image : images) {
    ResultSet results;
    const auto session = StartImageScan(image, results);
    ASSERT_TRUE(session);
    WaitForEnd(*session);
    EXPECT_TRUE(session->end_processing_ran);
    alone.push_back(ResultListing(results));
    EXPECT_GT(alone.back().size(), 10u) << image;
    alone_reads.push_back(session->reads.Values().scan_attempts);
  }

  // Both at once, each into its own result set.
  ResultSet first_results, second_results;
  const auto first = StartImageScan(images[0], first_results);
  const auto second = StartImageScan(images[1], second_results);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->Running() && second->Running()) << "the scans did not overlap";
  WaitForEnd(*first);
  WaitForEnd(*second);
  EXPECT_TRUE(first->end_processing_ran);
  EXPECT_TRUE(second->end_processing_ran);
  EXPECT_EQ(ResultListing(first_results), alone[0]);
  EXPECT_EQ(ResultListing(second_results), alone[1]);
  // Each scan counts its own reads only.
  EXPECT_EQ(first->reads.Values().scan_attempts, alone_reads[0]);
  EXPECT_EQ(second->reads.Values().scan_attempts, alone_reads[1]);
}

}  // namespace
}  // namespace salvor

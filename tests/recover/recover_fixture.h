// Shared pieces of the recovery-writer tests: the text and settings tables, a host that
// records what the user would see, and a small found-file partition over a fault disk.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/host.h"
#include "device/part_info.h"
#include "results/file_node.h"

namespace salvor::test {

// The English texts and the default settings (SaveDir "Recovered", MustScanEnd "0"),
// with `overrides` ("Key", "value") applied on top.
void InstallRecoverTables(
    const std::vector<std::pair<std::u16string, std::u16string>>& overrides = {});

class RecordingHost final : public Host {
 public:
  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    std::lock_guard<std::mutex> guard(lock_);
    dialogs.push_back(text);
    return answer_second;
  }
  void ShowMessage(const std::u16string& text) override {
    std::lock_guard<std::mutex> guard(lock_);
    messages.push_back(text);
  }

  std::vector<std::u16string> messages;
  std::vector<std::u16string> dialogs;
  bool answer_second = false;  // false: Cancel at the reconnect prompt

 private:
  std::mutex lock_;
};

// A file node of a test partition.
FileNode TestNode(uint32_t number, uint32_t parent, std::u16string name, NodeKind kind,
                  uint64_t size = 0, uint64_t startLba = 0);
// Gives a file node explicit extents: (first sector, sector count) pairs.
void SetExtents(FileNode& node, const std::vector<std::pair<uint64_t, uint64_t>>& extents);

}  // namespace salvor::test

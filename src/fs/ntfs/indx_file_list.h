// The files a scan found named only in directory-index records, waiting for a volume or a
// carved file to take them. One list per parse context; the end of the scan enables it
// while the volumes may take files from it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "results/file_node.h"

namespace salvor {

class IndxFileList {
 public:
  std::vector<FileNode> Copy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return files_;
  }
  void Replace(std::vector<FileNode> files) {
    std::lock_guard<std::mutex> guard(lock_);
    files_ = std::move(files);
  }
  void Append(FileNode file) {
    std::lock_guard<std::mutex> guard(lock_);
    files_.push_back(std::move(file));
  }
  void Clear() { Replace({}); }
  // Takes the whole list, leaving it empty.
  std::vector<FileNode> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FileNode> taken;
    taken.swap(files_);
    return taken;
  }
  // Appends all of `files`.
  void AppendAll(std::vector<FileNode> files) {
    std::lock_guard<std::mutex> guard(lock_);
    for (FileNode& f : files) files_.push_back(std::move(f));
  }
  // Keeps `kept` and whatever was appended after the first `copied` files were copied.
  void KeepAfterCopy(std::vector<FileNode> kept, size_t copied) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = copied; i < files_.size(); ++i) kept.push_back(std::move(files_[i]));
    files_ = std::move(kept);
  }

  // Volumes take files only while the end of the scan runs.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }

 private:
  mutable std::mutex lock_;
  std::vector<FileNode> files_;
  std::atomic<bool> enabled_{false};
};

}  // namespace salvor

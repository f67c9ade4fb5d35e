// Helpers shared by the test programs: temporary folders, the shared corpus, and the
// check that a scanned image is left unchanged.
#pragma once

#include "base/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace salvor::test {

// A private temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The shared corpus folder, or nullopt when it is not beside this checkout.
std::optional<std::filesystem::path> CorpusDir();

// Decompresses corpus file `relative` (e.g. "generated/fat32-deleted.img.gz") into `dir`
// and returns the image's path; nullopt when the corpus or the file is missing.
std::optional<std::filesystem::path> UnpackCorpusImage(const std::string& relative,
                                                       const std::filesystem::path& dir);

// Lowercase hexadecimal SHA-256 of a file, or of a byte range.
std::string Sha256File(const std::filesystem::path& file);
std::string Sha256Bytes(const void* data, size_t size);

// Remembers an image's hash when made and fails the running test if the image changed
// by the time it goes.
class UnchangedGuard {
 public:
  explicit UnchangedGuard(std::filesystem::path image);
  ~UnchangedGuard();

 private:
  std::filesystem::path image_;
  std::string hash_;
};

// Process tables holding the English texts of the source tree (loaded and marked), for the
// caller to add settings to before installing them.
SoftTables EnglishTables();

// Runs a shell command; returns its exit status (-1 when it could not run).
int RunCommand(const std::string& command);
bool ToolAvailable(const std::string& tool);

}  // namespace salvor::test

// Skips the current test with a clear message when the shared corpus is absent.
#define SALVOR_REQUIRE_CORPUS()                                        \
  do {                                                                 \
    if (!::salvor::test::CorpusDir())                                  \
      GTEST_SKIP() << "shared corpus not found at " SALVOR_CORPUS_DIR; \
  } while (0)

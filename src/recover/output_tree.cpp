// Creation of recovered folders and files with safe, repaired and numbered names.
#include "recover/output_tree.h"

#include <cerrno>
#include <string>

#include "base/strings.h"

#include "recover/output_names.h"

namespace salvor {

namespace {

// Errors that say "this name, as written, cannot exist here", as opposed to "something
// already has it" or "nothing can be created here at all".
bool NameRefused(int error) {
  return error == EINVAL || error == EILSEQ || error == ENAMETOOLONG;
}

std::unique_ptr<platform::OutputFile> CreateNumbered(platform::OutputFolder& dir,
                                                     const std::u16string& name,
                                                     std::u16string& created, int& error) {
  const uint32_t max = dir.MaxNameBytes();
  for (uint32_t n = 0; n <= kLastClashNumber; ++n) {
    const std::u16string candidate = NumberedName(name, n, max);
    auto file = dir.CreateFile(candidate, error);
    if (file) {
      created = candidate;
      return file;
    }
    if (error != EEXIST) return nullptr;
  }
  return nullptr;
}

bool RenameNumbered(platform::OutputFolder& dir, const std::u16string& temp,
                    const std::u16string& name, std::u16string& created, int& error) {
  const uint32_t max = dir.MaxNameBytes();
  for (uint32_t n = 0; n <= kLastClashNumber; ++n) {
    const std::u16string candidate = NumberedName(name, n, max);
    if (dir.RenameFile(temp, candidate, error)) {
      created = candidate;
      return true;
    }
    if (error != EEXIST) return false;
  }
  return false;
}

}  // namespace

std::unique_ptr<platform::OutputFolder> MakeOutputFolder(platform::OutputFolder& parent,
                                                         std::u16string_view name) {
  const uint32_t max = parent.MaxNameBytes();
  int error = 0;
  const std::u16string safe = SafeComponent(name, max);
  if (auto folder = parent.MakeFolder(safe, error)) return folder;
  std::u16string base = safe;
  if (NameRefused(error)) {
    base = RepairComponent(name, max);
    if (auto folder = parent.MakeFolder(base, error)) return folder;
  }
  // Taken by a file or a link: numbered names, as files get.
  if (error == ENOTDIR || error == ELOOP || error == EEXIST) {
    for (uint32_t n = 1; n <= kClashNumbers; ++n) {
      auto folder = parent.MakeFolder(NumberedName(base, n, max), error);
      if (folder) return folder;
      if (error != ENOTDIR && error != ELOOP && error != EEXIST) break;
    }
  }
  return nullptr;
}

std::unique_ptr<platform::OutputFile> CreateOutputFile(platform::OutputFolder& dir,
                                                       std::u16string_view name,
                                                       std::u16string& created) {
  const uint32_t max = dir.MaxNameBytes();
  int error = 0;
  if (auto file = CreateNumbered(dir, SafeComponent(name, max), created, error)) return file;
  if (!NameRefused(error)) return nullptr;
  return CreateNumbered(dir, RepairComponent(name, max), created, error);
}

std::unique_ptr<platform::OutputFile> CreatePartFile(platform::OutputFolder& dir,
                                                     std::u16string& temp, int& error) {
  // Short and plain, so every file system takes it; the dot keeps it out of listings. A
  // name stays taken only while its file is written (or when a run was killed).
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::u16string candidate = u".salvor-" + Utf8ToUtf16(std::to_string(n)) + u".part";
    auto file = dir.CreateFile(candidate, error);
    if (file) {
      temp = candidate;
      return file;
    }
    if (error != EEXIST) return nullptr;
  }
  return nullptr;
}

bool CommitOutputFile(platform::OutputFolder& dir, const std::u16string& temp,
                      std::u16string_view name, std::u16string& created) {
  const uint32_t max = dir.MaxNameBytes();
  int error = 0;
  if (RenameNumbered(dir, temp, SafeComponent(name, max), created, error)) return true;
  if (!NameRefused(error)) return false;
  return RenameNumbered(dir, temp, RepairComponent(name, max), created, error);
}

}  // namespace salvor

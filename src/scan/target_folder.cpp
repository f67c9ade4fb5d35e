/*
 * Turns a folder target into names below its volume's root and prunes each recovered record's tree
 * to those paths.
 */
#include "scan/target_folder.h"

#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "base/texts.h"
#include "platform/platform.h"
#include "results/recycle_bin.h"
#include "scan/pipeline.h"
#include "scan/scan_settings.h"

namespace salvor {

std::optional<std::vector<std::u16string>> FolderPathOnVolume(const std::u16string& folder) {
  const auto mount = platform::MountOfPath(folder);
  if (!mount) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(Utf16ToUtf8(folder), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path relative =
      canonical.lexically_relative(std::filesystem::path(mount->mount_point));
  // An empty path, or one starting with "..", means the folder does not lie below the mount point.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::vector<std::u16string> names;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    names.push_back(Utf8ToUtf16(name));
  }
  return names;
}

void KeepTargetFolder(const PartInfo& device, uint32_t mode, std::vector<PartInfo>& list) {
  if (!IsPathTarget(device)) return;
  const auto target = FolderPathOnVolume(device.target_path);
  std::vector<std::vector<std::u16string>> paths;
  if (target) paths.push_back(*target);
  // These modes keep the recycle and lost folders even when the target path could not be found.
  if (mode == kModeDeleted || mode == kModeRecycleBin) {
    paths.push_back({GetText(u"RecycleBin")});
    paths.push_back({GetText(u"FileLost")});
  }
  std::vector<PartInfo> kept;
  for (PartInfo& part : list) {
    // Carved records and records without a node table are kept unchanged; any other record that
    // KeepFolders rejects has its table freed and is dropped.
    if (part.fs_type == FsType::Carved || !part.nodes) {
      kept.push_back(std::move(part));
      continue;
    }
    if (KeepFolders(*part.nodes, paths, part.fs_type))
      kept.push_back(std::move(part));
    else
      FreeTable(part);
  }
  list = std::move(kept);
}

}  // namespace salvor

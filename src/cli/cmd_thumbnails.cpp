// `salvor thumbnails`: scans a target and writes a PNG thumbnail of every found picture
// and video into a folder, so carved photos can be sorted without the desktop program.
// Pictures go through the preview worker as in the picture list; video frames come from
// the media-player plugin when it is installed beside the program.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "app/scan_wiring.h"
#include "base/strings.h"
#include "carving/catalogue.h"
#include "cli/commands.h"
#include "cli/found_items.h"
#include "cli/scan_target.h"
#include "cli/terminal_text.h"
#include "device/sector_reader.h"
#include "imaging/qt_picture_decoder.h"
#include "platform/platform.h"
#include "preview/player_plugin.h"
#include "preview/preview_worker.h"
#include "recover/output_names.h"
#include "recover/save_folder.h"
#include "scan/scan_request.h"

namespace salvor::cli {

namespace {

// The width and height given both to the preview worker and to the scaling of video frames, so
// pictures and videos get the same box.
constexpr uint32_t kSide = 160;
// Fetches tried for a video's first picture.
constexpr int kFrameAttempts = 256;

// Filled by CLI11 when the subcommand is parsed, and read later by RunThumbnails through the
// shared pointer the run lambda holds.
struct ThumbnailOptions {
  std::string target;
  std::string mode;
  std::string to;
};

// Totals for the closing stderr line: items of each kind seen, and how many of them ended as a
// written PNG.
struct Counts {
  uint32_t pictures = 0;
  uint32_t pictures_made = 0;
  uint32_t videos = 0;
  uint32_t videos_made = 0;
};

// Writes `png` under a name made from the item's slot label and path (outside input: made
// into one safe component, numbered on a clash). The written name, or "" on failure.
std::u16string WritePng(platform::OutputFolder& folder, const FoundItem& item,
                        const std::vector<uint8_t>& png, bool& write_failed) {
  const std::u16string base =
      SafeComponent(Utf8ToUtf16(item.slot_label + "/" + item.path + ".png"), folder.MaxNameBytes());
  // Tries numbered variants of the base name until one can be created; only EEXIST moves on to the
  // next number, so an existing file is never overwritten, and running out of numbers counts as a
  // write failure.
  for (uint32_t n = 0; n <= kLastClashNumber; ++n) {
    const std::u16string name = NumberedName(base, n, folder.MaxNameBytes());
    int error = 0;
    auto file = folder.CreateFile(name, error);
    if (!file) {
      if (error == EEXIST) continue;
      write_failed = true;
      return {};
    }
    // A failed write or close leaves a partial file, so it is removed before the failure is
    // reported.
    if (!file->Write(png.data(), png.size()) || !file->Close()) {
      write_failed = true;
      folder.RemoveFile(name);
      return {};
    }
    return name;
  }
  write_failed = true;
  return {};
}

// Pulls frames from a new player until one is a picture, then scales it into the thumbnail box. A
// kNone fetch is tried again, up to kFrameAttempts times; any other fetch result ends the search.
// A player that cannot be made or that returns a non-zero status from OpenNode gives no frame.
std::optional<NodeThumbnail> FirstVideoFrame(ResultSet& results, preview::PlayerFactory& factory,
                                             const FoundItem& item) {
  auto player = factory.CreatePlayer();
  if (!player || player->OpenNode(results, item.ref, results.Device()) != 0) return std::nullopt;
  NodeThumbnail frame;
  for (int i = 0; i < kFrameAttempts; ++i) {
    const auto got = player->NextFrame(frame);
    if (got == preview::MediaPlayer::Fetch::kFrame)
      return imaging::ScalePicture(frame, kSide, kSide);
    if (got != preview::MediaPlayer::Fetch::kNone) break;
  }
  return std::nullopt;
}

int RunThumbnails(const ThumbnailOptions& options, Context& context) {
  const std::u16string folder_path = platform::FromNativePath(options.to);
  ScanTarget target;
  uint32_t mode = 0;
  // The target is resolved here only for the folder check below; ScanForItems resolves it again
  // for the scan itself.
  if (const int status = ResolveScanRequest(options.target, options.mode, target, mode);
      status != kExitDone)
    return status;
  std::u16string refusal;
  // When no record can be made for the target, the folder check is skipped and the refusal text is
  // not used.
  if (auto record = MakeTargetRecord(target, refusal)) {
    const std::u16string problem = CheckSaveFolder(folder_path, *record, 0);
    if (!problem.empty()) {
      PrintError(problem);
      return kExitFailed;
    }
  }
  int error = 0;
  // The folder is opened before the scan, so an unusable folder ends the run before any scanning
  // time is spent.
  auto folder = platform::OpenOutputFolder(folder_path, platform::InvokingUser(), error);
  if (!folder) {
    PrintError("cannot use the folder \"" + ForTerminal(options.to) +
               "\": " + platform::ErrorText(error));
    return kExitFailed;
  }
  ResultSet results;
  app::ConnectViews(results);
  if (const int status = ScanForItems(options.target, options.mode, results, context);
      status != kExitDone)
    return status;

  const std::vector<FoundItem> items = FoundFiles(results);
  auto decoder = std::make_shared<imaging::QtPictureDecoder>();
  preview::PreviewWorker::Options worker_options;
  // The worker gets no thread of its own: each request is worked off on this thread by calling
  // RunNext until it reports nothing left.
  worker_options.start_thread = false;
  worker_options.thumbnail_width = kSide;
  worker_options.thumbnail_height = kSide;
  preview::PreviewWorker worker(results, decoder, worker_options);
  // The player factory is looked up lazily, at the first video only, so a missing player costs one
  // error message and only when videos are found.
  auto plugin = preview::CreatePlayerKernelPlugin();
  std::shared_ptr<preview::PlayerFactory> factory;
  bool factory_tried = false;

  Counts counts;
  bool write_failed = false;
  for (const FoundItem& item : items) {
    // After the first failed write no further item is tried.
    if (write_failed) break;
    std::optional<NodeThumbnail> picture;
    if (preview::IsPictureType(item.node->type_code)) {
      ++counts.pictures;
      if (worker.RequestThumbnail(item.node, item.ref)) {
        while (worker.RunNext()) {
        }
      }
      // Only a stored thumbnail that IsPicture is used; anything else left in the node gives the
      // "no thumbnail" error below.
      if (auto made = item.node->thumbnail.Get(); made && made->IsPicture()) picture = *made;
    } else if (IsVideoType(item.node->type_code)) {
      ++counts.videos;
      if (!factory_tried) {
        factory_tried = true;
        factory = plugin->QueryService("PlayerFactory");
        if (!factory)
          PrintError("no media player (" + Utf16ToUtf8(preview::kPlayerLibrary) +
                     " beside the program): videos are skipped");
      }
      if (factory) picture = FirstVideoFrame(results, *factory, item);
    } else {
      // Items that are neither pictures nor videos are skipped without being counted.
      continue;
    }
    if (!picture) {
      // Videos are not reported one by one when no player exists; that was said once already and
      // is repeated in the summary.
      if (!IsVideoType(item.node->type_code) || factory)
        PrintError("no thumbnail: " + ForTerminal(item.slot_label + "/" + item.path));
      continue;
    }
    const std::vector<uint8_t> png = imaging::EncodePng(*picture);
    // An empty PNG never reaches WritePng: the item is left uncounted without setting
    // write_failed.
    const std::u16string name = png.empty() ? u"" : WritePng(*folder, item, png, write_failed);
    if (name.empty()) continue;
    (IsVideoType(item.node->type_code) ? counts.videos_made : counts.pictures_made)++;
    // Written names go to stdout, one per line, while errors and the summary go to stderr, so the
    // list can be piped.
    std::printf("%s\n", ForTerminal(Utf16ToUtf8(name)).c_str());
  }
  // Flushed first so the names come before the summary when both streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "thumbnails: %u of %u pictures, %u of %u videos%s\n", counts.pictures_made,
               counts.pictures, counts.videos_made, counts.videos,
               counts.videos > 0 && !factory ? " (videos skipped: no media player)" : "");
  if (write_failed) {
    PrintError("the folder did not take every thumbnail");
    return kExitFailed;
  }
  return kExitDone;
}

}  // namespace

// The options live in a shared pointer captured by the run lambda, so CLI11 fills the same object
// the run reads later, after this function has returned.
Command AddThumbnailsCommand(CLI::App& cli) {
  auto options = std::make_shared<ThumbnailOptions>();
  CLI::App* sub = cli.add_subcommand(
      "thumbnails",
      "Scan a disk, volume or image and write a PNG thumbnail of every found picture and video");
  AddTargetAndModeOptions(*sub, options->target, options->mode);
  sub->add_option("--to", options->to,
                  "Existing folder the PNG files are written into (never on the scanned device)")
      ->required();
  Command command;
  command.subcommand = sub;
  command.run = [options](Context& context) { return RunThumbnails(*options, context); };
  return command;
}

}  // namespace salvor::cli

// `salvor saves`: lists the saved scans, deletes one or gives one to another device; and
// the lookup of a save that `salvor scan --resume` continues.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/scan_control.h"
#include "base/strings.h"
#include "base/texts.h"
#include "cli/commands.h"
#include "cli/scan_target.h"
#include "cli/terminal_text.h"
#include "persist/scan_saves.h"
#include "platform/platform.h"
#include "scan/scan_request.h"
#include "scan/scan_settings.h"

namespace salvor::cli {

namespace {

// remove and move hold the 1-based numbers shown by `salvor saves`. 0 means the flag was not
// given, since CLI::PositiveNumber rejects 0 from the command line.
struct SavesOptions {
  bool json = false;
  int remove = 0;
  int move = 0;
  std::string to;
};

std::string ModeName(uint32_t mode) {
  static const char* const kNames[] = {"deep", "deleted", "formatted",
                                       "usb",  "recycle", "lost-partition"};
  // Modes 1 to 6 map to names in this order, and anything else prints as its number. For example,
  // 3 gives "formatted" and 9 gives "9".
  return mode >= 1 && mode <= 6 ? kNames[mode - 1] : std::to_string(mode);
}

int ListSaves(const ScanSaveStore& store, bool json) {
  const auto saves = store.ListSaves();
  if (!json)
    std::printf("%-4s %-19s %-14s %-8s %-8s %-30s %s\n", "N", "SAVED", "MODE", "SCANNED", "READ OK",
                "DEVICE", "DATA FILE");
  // The number printed is n + 1, the same numbering FindListedSave accepts, so a listed number can
  // be passed to --delete, --move or --resume.
  for (size_t n = 0; n < saves.size(); ++n) {
    const SaveIndexEntry& e = saves[n].entry;
    if (json) {
      // ordered_json keeps the keys in this order in the output line.
      nlohmann::ordered_json object = {{"save", n + 1},
                                       {"saved", Utf16ToUtf8(e.save_time)},
                                       {"mode", ModeName(e.scan_mode)},
                                       {"scanned", Utf16ToUtf8(e.share_scanned)},
                                       {"read_ok", Utf16ToUtf8(e.read_success_rate)},
                                       {"description", Utf16ToUtf8(e.description)},
                                       {"device", Utf16ToUtf8(e.device_path)},
                                       {"target", Utf16ToUtf8(e.target_path)},
                                       {"sectors", e.device_sectors},
                                       {"data", Utf16ToUtf8(saves[n].data_path)}};
      // dump(-1) writes one line, and the replace handler substitutes invalid UTF-8 instead of
      // throwing.
      std::printf(
          "%s\n",
          object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
      // Text written by the scan is passed through ForTerminal before it reaches the terminal. The
      // device and target paths appear only in the JSON form.
      std::printf("%-4zu %-19s %-14s %-8s %-8s %-30s %s\n", n + 1, Utf16ToUtf8(e.save_time).c_str(),
                  ModeName(e.scan_mode).c_str(), Utf16ToUtf8(e.share_scanned).c_str(),
                  Utf16ToUtf8(e.read_success_rate).c_str(),
                  ForTerminal(Utf16ToUtf8(e.description)).c_str(),
                  ForTerminal(Utf16ToUtf8(e.data_file)).c_str());
    }
  }
  return kExitDone;
}

int RunSaves(const SavesOptions& options) {
  ScanSaveStore store = ScanSaveStore::Default();
  if (store.Folder().empty()) {
    PrintError("no folder for saved scans (is HOME set?)");
    return kExitFailed;
  }
  if (options.remove == 0 && options.move == 0) return ListSaves(store, options.json);
  // --move excludes --delete, so at most one of the two is nonzero here.
  const int number = options.remove != 0 ? options.remove : options.move;
  const auto save = FindListedSave(store, std::to_string(number));
  if (!save) {
    PrintError("no saved scan " + std::to_string(number) + " (see `salvor saves`)");
    return kExitFailed;
  }
  if (options.remove != 0) {
    if (!store.DeleteSave(save->index)) {
      PrintError(GetText(u"DelFailed"));
      return kExitFailed;
    }
    std::printf("%s\n", Utf16ToUtf8(GetText(u"DelOK")).c_str());
    return kExitDone;
  }
  ScanTarget target;
  uint32_t mode = 0;
  // --to is resolved like a scan target with no mode; only the target is used.
  if (const int status = ResolveScanRequest(options.to, "", target, mode); status != kExitDone)
    return status;
  std::u16string refusal;
  const auto record = MakeTargetRecord(target, refusal);
  if (!record) {
    PrintError(refusal);
    return kExitFailed;
  }
  // The current UTC time in seconds is passed with the target's record.
  if (!store.MoveSaveToDevice(save->index, *record, platform::NowUtcSeconds())) {
    PrintError("the saved scan could not be given to " + options.to);
    return kExitFailed;
  }
  std::printf("saved scan %d now belongs to %s\n", number, options.to.c_str());
  return kExitDone;
}

}  // namespace

// Text of digits only, shorter than 9 characters, is a list number, which keeps std::stoul far
// below overflow. "3" gives the third save. "0" or a number past the list gives nullopt and is not
// looked up as a file name.
std::optional<ListedSave> FindListedSave(const ScanSaveStore& store, const std::string& text) {
  const auto saves = store.ListSaves();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 9) {
    const size_t n = std::stoul(text);
    if (n >= 1 && n <= saves.size()) return saves[n - 1];
    return std::nullopt;
  }
  // A data file's name or path: its file name is looked up in the folder only.
  const std::u16string name = platform::FromNativePath(text.substr(text.rfind('/') + 1));
  for (const ListedSave& save : saves)
    if (save.entry.data_file == name) return save;
  return std::nullopt;
}

// The given target and mode override the ones stored in the save. save_path is then set so the
// scan continues from the save's data file.
int ResumeRequest(const std::string& save_text, const std::string& target_text,
                  const std::string& mode_text, ScanTarget& target, uint32_t& mode) {
  ScanSaveStore store = ScanSaveStore::Default();
  const auto save = FindListedSave(store, save_text);
  if (!save) {
    PrintError("no saved scan \"" + save_text + "\" (see `salvor saves`)");
    return kExitFailed;
  }
  const SaveIndexEntry& e = save->entry;
  std::string where = target_text;
  if (where.empty()) {
    std::u16string refusal;
    const auto located = app::SavedScanLocation(e, refusal);
    if (!located) {
      PrintError(refusal);
      return kExitFailed;
    }
    where = platform::ToNativePath(*located);
  }
  // The stored mode is passed on as its decimal number, such as "2", for ResolveScanRequest.
  const std::string mode_name = mode_text.empty() ? std::to_string(e.scan_mode) : mode_text;
  if (const int status = ResolveScanRequest(where, mode_name, target, mode); status != kExitDone)
    return status;
  target.save_path = save->data_path;
  return kExitDone;
}

Command AddSavesCommand(CLI::App& cli) {
  auto options = std::make_shared<SavesOptions>();
  CLI::App* sub = cli.add_subcommand(
      "saves",
      "List saved scans (made by `scan --save`), delete one, or give one to another device");
  sub->add_flag("--json", options->json, "Print JSON Lines, one object per saved scan");
  auto* remove = sub->add_option("--delete", options->remove,
                                 "Delete saved scan N (its number in the list) and its data file")
                     ->check(CLI::PositiveNumber);
  auto* move = sub->add_option("--move", options->move,
                               "Give saved scan N to the device or image named by --to")
                   ->check(CLI::PositiveNumber)
                   ->excludes(remove);
  // --to needs --move and --move needs --to, so CLI11 rejects either one given alone.
  sub->add_option("--to", options->to, "With --move: the device or image the save now belongs to")
      ->needs(move);
  move->needs("--to");
  Command command;
  command.subcommand = sub;
  command.run = [options](Context&) { return RunSaves(*options); };
  return command;
}

}  // namespace salvor::cli

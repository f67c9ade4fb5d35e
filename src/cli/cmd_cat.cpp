// `salvor cat`: scans a target and writes one found file's bytes, read through its
// extents, to standard output; with --hex the preview's hexadecimal dump of its start.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/scan_wiring.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/found_items.h"
#include "cli/scan_target.h"
#include "cli/terminal_text.h"
#include "device/sector_reader.h"
#include "fs/found_file.h"
#include "preview/hex_dump.h"

namespace salvor::cli {

namespace {

// Each pass of the copy loop asks for at most this many bytes (1 MiB), so memory use does not grow
// with the file's size.
constexpr uint64_t kChunkBytes = 1 << 20;

struct CatOptions {
  std::string target;
  std::string mode;
  std::string item;
  bool hex = false;
};

// With an element size of 1, fwrite's count is the number of bytes written, so any short count,
// from a closed pipe or full disk, gives false.
bool WriteAll(const void* data, size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

// Returns kExitDone only when every byte the file reports has been read and written and stdout
// flushes; any scan status other than kExitDone is passed on unchanged.
int RunCat(const CatOptions& options, Context& context) {
  ResultSet results;
  app::ConnectViews(results);
  if (const int status = ScanForItems(options.target, options.mode, results, context);
      status != kExitDone)
    return status;
  std::string error;
  const auto item = FindItem(results, options.item, error);
  if (!item) {
    PrintError(ForTerminal(error));
    return kExitFailed;
  }
  auto file = FoundFile::Open(results, item->ref, results.Device());
  if (!file) {
    PrintError("cannot read \"" + ForTerminal(options.item) + "\"");
    return kExitFailed;
  }
  if (options.hex) {
    std::vector<uint8_t> head(
        static_cast<size_t>(std::min<uint64_t>(file->Size(), preview::kHexDumpLimit)));
    const uint64_t got = file->Read(0, head.data(), head.size());
    // The buffer is cut to what was actually read, so the dump never shows zero bytes that were
    // not read.
    head.resize(static_cast<size_t>(got));
    const std::string dump = Utf16ToUtf8(preview::MakeHexDump(head)) + "\r\n";
    if (!WriteAll(dump.data(), dump.size())) return kExitFailed;
    std::fflush(stdout);
    // Compared against the same minimum as the buffer size, so a file shorter than the limit, read
    // whole, is not reported as incomplete.
    if (got < std::min<uint64_t>(file->Size(), preview::kHexDumpLimit)) {
      PrintError("the data could not be read completely");
      return kExitFailed;
    }
    return kExitDone;
  }
  std::vector<uint8_t> chunk(kChunkBytes);
  uint64_t offset = 0;
  // A 2.5 MiB file is read as 1 MiB, 1 MiB, then 0.5 MiB, each pass starting where the last one
  // stopped.
  while (offset < file->Size()) {
    const uint64_t want = std::min<uint64_t>(kChunkBytes, file->Size() - offset);
    const uint64_t got = file->Read(offset, chunk.data(), want);
    if (got > 0 && !WriteAll(chunk.data(), static_cast<size_t>(got))) return kExitFailed;
    offset += got;
    // A short read ends the copy; offset already includes the bytes just written, so the message
    // counts exactly what reached stdout.
    if (got < want) {
      std::fflush(stdout);
      PrintError("the data could not be read completely: " + std::to_string(offset) + " of " +
                 std::to_string(file->Size()) + " bytes written");
      return kExitFailed;
    }
  }
  return std::fflush(stdout) == 0 ? kExitDone : kExitFailed;
}

}  // namespace

Command AddCatCommand(CLI::App& cli) {
  // The options live in a shared_ptr captured by the run lambda, because CLI11 writes into them at
  // parse time and RunCat reads them later.
  auto options = std::make_shared<CatOptions>();
  CLI::App* sub = cli.add_subcommand(
      "cat", "Scan a disk, volume or image and write one found file's data to stdout");
  AddTargetAndModeOptions(*sub, options->target, options->mode);
  sub->add_option("ITEM", options->item,
                  "The found file: its path as `salvor scan` prints it, or SLOT/PATH with the "
                  "slot's label when the path is found in several partitions")
      ->required();
  sub->add_flag("--hex", options->hex,
                "Write the preview's hexadecimal dump of the file's first 16 KiB instead");
  Command command;
  command.subcommand = sub;
  command.run = [options](Context& context) { return RunCat(*options, context); };
  return command;
}

}  // namespace salvor::cli

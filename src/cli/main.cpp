// The `salvor` command: parses the command line, starts the engine, runs one command.
#include <cstdio>
#include <vector>

#include "app/startup.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "cli/commands.h"
#include "platform/platform.h"

namespace salvor::cli {

// Every user-facing error goes through here, on stderr with the "salvor: " prefix.
void PrintError(const std::string& text) {
  std::fprintf(stderr, "salvor: %s\n", text.c_str());
}
void PrintError(const std::u16string& text) {
  PrintError(Utf16ToUtf8(text));
}

namespace {

// Reached only after the engine has started, because --version is looked at after Start; the
// edition and language lines come from BaseValue.
int PrintVersion() {
  std::printf("salvor %s\nedition: %s\nlanguage: %s\n", app::ProgramVersion(),
              Utf16ToUtf8(BaseValue(u"Version")).c_str(),
              Utf16ToUtf8(BaseValue(u"language")).c_str());
  return kExitDone;
}

int Main(int argc, char** argv) {
  CLI::App cli{"Salvor: recovers deleted and lost files from disks, memory cards and images.",
               "salvor"};
  cli.set_help_all_flag("--help-all", "Show the help of every command");
  // None or one subcommand; with none the help is printed once the engine has started.
  cli.require_subcommand(0, 1);
  bool version = false;
  cli.add_flag("-V,--version", version, "Print the program version, edition and language");
  std::string edition;
  cli.add_option("--edition", edition,
                 "Run as this edition instead of the one Base.dat names (Standard, DiskClone, "
                 "MovRepair, MtsRepair)");

  std::vector<Command> commands;
  commands.push_back(AddDevicesCommand(cli));
  commands.push_back(AddPartitionsCommand(cli));
  commands.push_back(AddFsListCommand(cli));
  commands.push_back(AddScanCommand(cli));
  commands.push_back(AddRecoverCommand(cli));
  commands.push_back(AddCloneCommand(cli));
  commands.push_back(AddSavesCommand(cli));
  commands.push_back(AddCatCommand(cli));
  commands.push_back(AddThumbnailsCommand(cli));

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // cli.exit prints the help or the parse error; status 0 (as for --help) stays kExitDone,
    // anything else becomes kExitUsage.
    const int code = cli.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }

  const Command* chosen = nullptr;
  // The last parsed subcommand would win, though require_subcommand allows at most one.
  for (const auto& c : commands)
    if (c.subcommand->parsed()) chosen = &c;
  app::StartupOptions options;
  options.edition = Utf8ToUtf16(edition);
  // prepare may change the startup options, so it runs before Start; a status other than kExitDone
  // ends the program before the engine starts.
  if (chosen && chosen->prepare) {
    if (const int status = chosen->prepare(options); status != kExitDone) return status;
  }

  // Interactive only when both stdin and stderr are terminals, the streams the host reads and
  // writes.
  const bool interactive = platform::IsTerminal(0) && platform::IsTerminal(2);
  TerminalHost host(stdin, stderr, interactive);
  // The host is installed before the engine starts and removed on every path after this point.
  InstallHost(&host);

  app::Application application;
  std::u16string message;
  if (application.Start(options, message) != app::StartupStatus::kOk) {
    PrintError(message);
    InstallHost(nullptr);
    return kExitFailed;
  }

  int status = kExitDone;
  // --version wins over a subcommand, which is then parsed but never run.
  if (version) {
    status = PrintVersion();
  } else {
    if (!chosen) {
      std::fputs(cli.help().c_str(), stdout);
    } else {
      // Commands run side by side: they only read what they examine, and what they write
      // (images, recovered files, logs) never replaces another run's work.
      Context context{&application, &host, platform::IsTerminal(2)};
      status = chosen->run(context);
    }
  }
  // The engine is shut down before the host it may still use is removed.
  application.Shutdown();
  InstallHost(nullptr);
  return status;
}

}  // namespace
}  // namespace salvor::cli

int main(int argc, char** argv) {
  return salvor::cli::Main(argc, argv);
}

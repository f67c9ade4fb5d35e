// Each subcommand of `salvor` lives in its own cmd_*.cpp and is made by one function
// listed here and called from main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "app/startup.h"
#include "cli/terminal_host.h"

namespace salvor::cli {

// Exit statuses of every command.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a command may use while it runs.
struct Context {
  app::Application* application = nullptr;
  TerminalHost* host = nullptr;
  bool stderr_is_terminal = false;
};

struct Command {
  CLI::App* subcommand = nullptr;
  // Runs after the command line was parsed, before the engine starts, and may change how
  // it starts; returns kExitDone or the exit status to end with. May be empty.
  std::function<int(app::StartupOptions&)> prepare;
  // Runs after the command line was parsed and the engine started; returns the exit status.
  std::function<int(Context&)> run;
};

// Prints an error for the user on stderr, prefixed with the program name.
void PrintError(const std::string& text);
void PrintError(const std::u16string& text);

// The commands, one per cmd_*.cpp.
Command AddDevicesCommand(CLI::App& cli);     // cmd_devices.cpp
Command AddPartitionsCommand(CLI::App& cli);  // cmd_partitions.cpp
Command AddFsListCommand(CLI::App& cli);      // cmd_fslist.cpp
Command AddScanCommand(CLI::App& cli);        // cmd_scan.cpp
Command AddRecoverCommand(CLI::App& cli);     // cmd_recover.cpp
Command AddCloneCommand(CLI::App& cli);       // cmd_clone.cpp
Command AddSavesCommand(CLI::App& cli);       // cmd_saves.cpp
Command AddCatCommand(CLI::App& cli);         // cmd_cat.cpp
Command AddThumbnailsCommand(CLI::App& cli);  // cmd_thumbnails.cpp

}  // namespace salvor::cli

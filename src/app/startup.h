// The start-up and shutdown sequence shared by both front ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/config.h"

namespace salvor::platform {
class InstanceLock;
}

namespace salvor::app {

enum class StartupStatus {
  kOk,
  kConfigFailed,    // the resource pack or Base.dat could not be read
  kAlreadyRunning,  // another instance holds the single-instance lock
};

struct StartupOptions {
  // The desktop program takes it; commands of the command line run side by side.
  bool single_instance = false;
  // Replaces the edition Base.dat names ("" keeps it).
  std::u16string edition;
  // Replaces the video-sample switches the settings give (none: keep them).
  std::optional<VideoSampleSwitches> video_samples;
};

// Owns what start-up acquired; the destructor runs the shutdown steps.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the start-up steps up to the point where a front end shows its main window.
  // On failure `message` holds the text to show the user.
  StartupStatus Start(const StartupOptions& options, std::u16string& message);

  // Takes the single-instance lock after start-up.
  StartupStatus TakeInstanceLock(std::u16string& message);

  void Shutdown();

 private:
  bool started_ = false;
  std::unique_ptr<platform::InstanceLock> instance_lock_;
};

// The program's version text, e.g. "0.1.0".
const char* ProgramVersion();

}  // namespace salvor::app

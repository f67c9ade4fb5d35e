// One engine, one host and one folder for the user's files for the whole test program, as
// the desktop program has them. A test program includes this once; the environment is
// registered with Google Test as the program starts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/startup.h"
#include "gui/qt_host.h"
#include "scan/pipeline.h"
#include "support/test_support.h"

namespace salvor::gui {

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempDir>();
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      ::setenv(name, (home_->path() / name).c_str(), 1);
    host_ = std::make_unique<QtHost>();
    engine_ = std::make_unique<app::Application>();
    std::u16string message;
    started_ = engine_->Start(app::StartupOptions{}, message) == app::StartupStatus::kOk;
  }
  void TearDown() override {
    engine_.reset();
    host_.reset();
    home_.reset();
  }
  static QtHost& Host() { return *host_; }
  static bool Started() { return started_; }

 private:
  static inline std::unique_ptr<test::TempDir> home_;
  static inline std::unique_ptr<QtHost> host_;
  static inline std::unique_ptr<app::Application> engine_;
  static inline bool started_ = false;
};

[[maybe_unused]] inline ::testing::Environment* const kGuiEnvironment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace salvor::gui

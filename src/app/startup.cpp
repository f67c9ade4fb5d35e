/*
 * Runs start-up in a fixed order: locale, a trace line, the settings and text tables, then the
 * carving catalogue and file-system connection that read them, and optionally the single-instance
 * lock. A failed settings load returns before anything else is built and leaves the object not
 * started. Shutdown, also run by the destructor, acts only after a successful start.
 */
#include "app/startup.h"

#include <clocale>

#include "app/scan_wiring.h"
#include "base/config.h"
#include "base/diagnostics.h"
#include "base/strings.h"
#include "base/texts.h"
#include "carving/catalogue.h"
#include "platform/platform.h"

#ifndef SALVOR_VERSION
// Used only when the build defines no version.
#define SALVOR_VERSION "0.0.0"
#endif

namespace salvor::app {

const char* ProgramVersion() {
  return SALVOR_VERSION;
}

Application::Application() = default;

Application::~Application() {
  Shutdown();
}

StartupStatus Application::Start(const StartupOptions& options, std::u16string& message) {
  // The C locale follows the environment.
  std::setlocale(LC_ALL, "");

  Trace(FormatA("Salvor %s on %s", ProgramVersion(), platform::OsDescription().c_str()));

  SoftCfgSource source = ProductionSoftCfgSource();
  // A non-empty edition wraps the INI reader. The Version key answers with the edition, and every
  // other key still reads through the original reader.
  if (!options.edition.empty()) {
    // The command line may pick the edition that Base.dat would otherwise name.
    source.read_ini = [read = source.read_ini, edition = options.edition](
                          std::u16string_view section, std::u16string_view key) {
      if (key == u"Version") return edition;
      return read(section, key);
    };
  }
  source.video_samples = options.video_samples;
  const std::string error = InitSoftCfg(source);
  if (!error.empty()) {
    Trace(error);
    Trace(FormatA("Settings could not be loaded (version %s, %s)", ProgramVersion(),
                  platform::OsDescription().c_str()));
    // The failure text is compiled in because the text table is what failed to load.
    message = ConfigFailureText();
    return StartupStatus::kConfigFailed;
  }
  // Everything that reads texts while it is built comes after the text table.
  BuildCatalogue();
  ConnectFileSystemsToScan();
  started_ = true;

  // The lock comes after `started_` is set, so a kAlreadyRunning result still leaves Shutdown with
  // work to do.
  if (options.single_instance) return TakeInstanceLock(message);
  return StartupStatus::kOk;
}

StartupStatus Application::TakeInstanceLock(std::u16string& message) {
  // A lock already held is kept; a second call succeeds without acquiring again.
  if (instance_lock_) return StartupStatus::kOk;
  // The name joins SingleRunStr and the edition, so instances of different editions take different
  // locks.
  const std::u16string name = SettingValue(u"SingleRunStr") + u"-" + BaseValue(u"Version");
  instance_lock_ = platform::AcquireInstanceLock(name);
  if (!instance_lock_) {
    // "SoftRunning" carries one %s for the program's name.
    const std::string format = Utf16ToUtf8(GetText(u"SoftRunning"));
    const std::string name8 = Utf16ToUtf8(SettingValue(u"NormalName"));
    std::string text;
    // Each "%s" becomes the program name and every other character, a lone '%' included, is
    // copied. For example, "%s is open" with name X gives "X is open".
    for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
        text += name8;
        ++i;
      } else {
        text.push_back(format[i]);
      }
    }
    message = Utf8ToUtf16(text);
    return StartupStatus::kAlreadyRunning;
  }
  return StartupStatus::kOk;
}

void Application::Shutdown() {
  // A call before a successful start, or a repeated call, does nothing.
  if (!started_) return;
  started_ = false;
  instance_lock_.reset();
}

}  // namespace salvor::app

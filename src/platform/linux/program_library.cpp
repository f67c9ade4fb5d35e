// Libraries loaded from the program's own folder with dlopen.
#include <dlfcn.h>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

class DlLibrary final : public ProgramLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { dlclose(handle_); }
  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<ProgramLibrary> LoadProgramLibrary(std::u16string_view file_name,
                                                   std::string* error) {
  if (file_name.empty() || file_name == u"." || file_name == u".." ||
      file_name.find_first_of(u"/\\") != std::u16string_view::npos ||
      file_name.find(u'\0') != std::u16string_view::npos) {
    if (error) *error = "not a plain library file name";
    return nullptr;
  }
  const std::u16string folder = ProgramFolder();
  if (folder.empty()) {
    if (error) *error = "the program's folder is unknown";
    return nullptr;
  }
  std::u16string path = folder;
  if (path.back() != u'/') path += u'/';
  path += file_name;
  // An absolute path: dlopen then loads exactly this file, never one found on a search path.
  int flags = RTLD_NOW | RTLD_LOCAL;
#if defined(__SANITIZE_ADDRESS__)
  // Kept mapped after dlclose in sanitizer builds, so that leak reports can still name the
  // library's frames (and the system libraries it pulled in) at exit.
  flags |= RTLD_NODELETE;
#endif
  void* handle = dlopen(ToNativePath(path).c_str(), flags);
  if (!handle) {
    if (error) {
      const char* why = dlerror();
      *error = why ? why : "dlopen failed";
    }
    return nullptr;
  }
  return std::make_unique<DlLibrary>(handle);
}

}  // namespace salvor::platform

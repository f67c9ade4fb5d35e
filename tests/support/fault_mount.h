// A failing disk as a file: mounts the fault FUSE program over a copy-free view of an
// image, with EIO on chosen sectors, for tests that run the real program on it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace salvor::test {

class FaultMount {
 public:
  // `bad` as the program takes it: "FIRST-LAST,N,..." or "every:STEP:OFFSET".
  FaultMount(const std::filesystem::path& image, const std::string& bad);
  ~FaultMount();
  FaultMount(const FaultMount&) = delete;
  FaultMount& operator=(const FaultMount&) = delete;

  // Empty when mounted; else why not (no FUSE on this machine, the mount failed).
  const std::string& Unavailable() const { return unavailable_; }
  // The failing file.
  std::filesystem::path File() const { return dir_ / "mnt" / "disk.img"; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string unavailable_;
};

}  // namespace salvor::test

/*
 * Starts the fault FUSE program as a child process on a fresh temporary folder and waits until its
 * file appears; the destructor unmounts it, reaps the child and removes the folder. Every early
 * return leaves its reason in unavailable_. A pid_ above zero is what the destructor takes to mean
 * a child may still run, so a timed-out mount is still cleaned up.
 */
#include "support/fault_mount.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace salvor::test {

FaultMount::FaultMount(const std::filesystem::path& image, const std::string& bad) {
  namespace fs = std::filesystem;
  const std::string program = SALVOR_FAULT_FUSE;
  if (program.empty()) {
    unavailable_ = "the fault file needs libfuse3 (built without it)";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0 || !ToolAvailable("fusermount3")) {
    unavailable_ = "FUSE is not available here (/dev/fuse, fusermount3)";
    return;
  }
  char pattern[] = "/tmp/salvor-fault-XXXXXX";
  if (!::mkdtemp(pattern)) {
    unavailable_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  fs::create_directory(dir_ / "mnt");
  const std::string image_arg = image.string();
  const std::string mount_arg = (dir_ / "mnt").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(image_arg.c_str()),
                          const_cast<char*>(mount_arg.c_str()), const_cast<char*>(bad.c_str()),
                          nullptr};
  // Paths from dir_ are set before this, so a failed start still has its folder removed by the
  // destructor.
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    unavailable_ = "the fault program could not start";
    return;
  }
  // Polls up to 100 times at 50 ms, about five seconds; a child that has already exited means
  // fuse_main gave up.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    if (fs::exists(File(), ec)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      unavailable_ = "the FUSE mount failed";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  unavailable_ = "the FUSE mount did not appear";
}

FaultMount::~FaultMount() {
  if (pid_ > 0) {
    // A clean unmount makes the foreground program return from fuse_main and exit, which the loop
    // below waits for.
    RunCommand("fusermount3 -u '" + (dir_ / "mnt").string() + "' 2>/dev/null");
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still running: SIGTERM, a blocking wait, then a lazy unmount so remove_all below can clear
    // the mount point.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      RunCommand("fusermount3 -u -z '" + (dir_ / "mnt").string() + "' 2>/dev/null");
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace salvor::test

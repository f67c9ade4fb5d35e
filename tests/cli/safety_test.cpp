// The real `salvor` program against what users and hostile images do to it: commands run
// side by side, map and image paths that would destroy data, folders that cannot take
// the files or are the image itself, names that try to drive the terminal, and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;

// Outcome of one run with stdout and stderr kept apart, each read back from its own file.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wraps in single quotes for the shell without escaping, so it holds only for paths free of a
// single quote.
std::string Quote(const fs::path& path) {
  return "'" + path.string() + "'";
}

class SafetyTest : public ::testing::Test {
 protected:
  // The runtime folder is made owner-only (0700), and the state folder gives XDG_STATE_HOME a
  // place inside the test's temporary folder.
  void SetUp() override {
    fs::create_directory(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    fs::create_directory(tmp_ / "state");
  }

  // The program's environment: private runtime and state folders.
  std::string Env() const {
    return "LANG=C XDG_RUNTIME_DIR=" + Quote(tmp_ / "run") +
           " XDG_STATE_HOME=" + Quote(tmp_ / "state") + " ";
  }

  // Stdin is /dev/null, so any prompt sees end of input at once. out.txt and err.txt are
  // overwritten by each call, so read the result before the next run.
  Ran Salvor(const std::string& args, const std::string& program = SALVOR_RUNTIME_DIR) {
    Ran r;
    const std::string cmd = Env() + "'" + program + "/salvor' " + args + " >" +
                            Quote(tmp_ / "out.txt") + " 2>" + Quote(tmp_ / "err.txt") +
                            " </dev/null";
    r.status = RunCommand(cmd);
    r.out = ReadText(tmp_ / "out.txt");
    r.err = ReadText(tmp_ / "err.txt");
    return r;
  }

  // A FAT image made with mkfs.fat holding `files` (name, content) in its root.
  std::optional<fs::path> FatImage(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::string& size = "16M") {
    // A missing tool yields nullopt, which callers turn into a skipped test.
    for (const char* tool : {"mkfs.fat", "mcopy"})
      if (!test::ToolAvailable(tool)) return std::nullopt;
    const fs::path image = tmp_ / name;
    // truncate makes a file of `size` bytes (16M means 16 MiB) and mkfs.fat formats it in place.
    if (RunCommand("truncate -s " + size + " " + Quote(image) + " && mkfs.fat " + Quote(image) +
                   " >/dev/null 2>&1") != 0)
      return std::nullopt;
    // Each file is written to a scratch payload file and copied into the root with mcopy.
    // MTOOLS_SKIP_CHECK=1 is set for each mcopy call, and any failed copy gives nullopt.
    for (const auto& [file, content] : files) {
      std::ofstream(tmp_ / "payload") << content;
      if (RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) + " " +
                     Quote(tmp_ / "payload") + " '::/" + file + "'") != 0)
        return std::nullopt;
    }
    return image;
  }

  // Mounts a tmpfs with `options` at a new folder; nullopt when this cannot mount.
  std::optional<fs::path> Tmpfs(const std::string& name, const std::string& options) {
    // Mounting needs root, so other users get nullopt and the caller skips.
    if (::geteuid() != 0) return std::nullopt;
    const fs::path mount = tmp_ / name;
    fs::create_directory(mount);
    if (RunCommand("mount -t tmpfs -o " + options + " none " + Quote(mount) + " 2>/dev/null") != 0)
      return std::nullopt;
    // Recorded so TearDown unmounts it before the temporary folder is removed.
    mounts_.push_back(mount);
    return mount;
  }

  // Unmounts in reverse order of mounting. umount is tried first, then fusermount -u for FUSE
  // mounts, and any failure is ignored.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      RunCommand("umount " + Quote(*it) + " 2>/dev/null || fusermount -u " + Quote(*it) +
                 " 2>/dev/null");
  }

  // Per-test temporary folder; every path the tests build lives under it.
  test::TempDir tmp_;
  std::vector<fs::path> mounts_;
};

// ---- Commands side by side ---------------------------------------------------------------

TEST_F(SafetyTest, CommandsRunSideBySide) {
  const auto image = FatImage("disk.img", {{"first.txt", "one"}});
  if (!image) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  test::UnchangedGuard unchanged(*image);
  // Another instance holds the lock the desktop program takes.
  if (test::ToolAvailable("flock")) {
    // The lock file sits in the private runtime folder. flock holds it for the whole of the scan,
    // and the command-line scan must still succeed and list the file.
    const std::string lock = (tmp_ / "run" / "Salvor-Standard.lock").string();
    const int status =
        RunCommand(Env() + "flock '" + lock + "' '" + SALVOR_RUNTIME_DIR + "/salvor' scan " +
                   Quote(*image) + " >" + Quote(tmp_ / "locked.txt") + " 2>&1");
    EXPECT_EQ(status, 0) << ReadText(tmp_ / "locked.txt");
    EXPECT_NE(ReadText(tmp_ / "locked.txt").find("first.txt"), std::string::npos);
  }
  // Two scans and a listing at once.
  const int status = RunCommand(
      Env() + "sh -c '\"$0\" scan \"$1\" >\"$2.1\" 2>&1 & a=$!; " +
      "\"$0\" scan \"$1\" >\"$2.2\" 2>&1 & b=$!; \"$0\" fs-list \"$1\" >/dev/null 2>&1; c=$?; " +
      "wait $a; x=$?; wait $b; y=$?; exit $((x + y + c))' '" + SALVOR_RUNTIME_DIR + "/salvor' " +
      Quote(*image) + " " + Quote(tmp_ / "both"));
  // In the sh -c script, $0 is the program, $1 the image and $2 the output prefix. Two scans run
  // in the background while fs-list runs in the foreground, and the exit code is the sum of all
  // three, so 0 means every one of them succeeded.
  EXPECT_EQ(status, 0) << ReadText(tmp_ / "both.1") << ReadText(tmp_ / "both.2");
  EXPECT_NE(ReadText(tmp_ / "both.1").find("first.txt"), std::string::npos);
  EXPECT_NE(ReadText(tmp_ / "both.2").find("first.txt"), std::string::npos);
}

// A hand-written Base.dat with Version=DiskClone stands in for the standard one. A scan there
// without --image must exit 2 and point to "salvor clone" and "--image".
TEST_F(SafetyTest, CloneEditionScanTakesTheImagePathOrSaysToUseClone) {
  const auto image = FatImage("disk.img", {{"first.txt", "one"}});
  if (!image) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  test::UnchangedGuard unchanged(*image);
  const fs::path program = tmp_ / "program";
  fs::create_directory(program);
  for (const char* file : {"salvor", "Recovery.dat"})
    fs::copy_file(fs::path(SALVOR_RUNTIME_DIR) / file, program / file);
  std::ofstream(program / "Base.dat")
      << "[Setting]\nBrand=Salvor\nVersion=DiskClone\nlanguage=en\n";

  Ran r = Salvor("scan " + Quote(*image), program.string());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("salvor clone"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--image"), std::string::npos) << r.err;

  const fs::path copy = tmp_ / "copy.img";
  // With --image, the scan must leave a copy whose SHA-256 equals the source's.
  r = Salvor("scan --image " + Quote(copy) + " " + Quote(*image), program.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::Sha256File(copy), test::Sha256File(*image));

  // The standard edition scans; an image path there is a mistake, not silently dropped.
  r = Salvor("scan --image " + Quote(tmp_ / "other.img") + " " + Quote(*image));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(fs::exists(tmp_ / "other.img"));
}

// ---- Clone ---------------------------------------------------------------------------------

TEST_F(SafetyTest, CloneMapNeverReplacesTheSourceTheImageOrAFileUnasked) {
  const auto source = FatImage("source.img", {{"first.txt", "one"}});
  if (!source) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  test::UnchangedGuard unchanged(*source);
  const fs::path kept = tmp_ / "kept.txt";
  std::ofstream(kept) << "precious";
  // The symlink checks that the map path is compared after resolving links, not by spelling.
  fs::create_symlink(*source, tmp_ / "link-to-source");
  struct Case {
    const char* name;
    std::string image;
    std::string map;
  };
  const std::string copy = (tmp_ / "copy.img").string();
  // Every case must exit 1, leave kept.txt as "precious", and leave the image absent or empty. The
  // /./ spelling is the same file as copy, and /dev/null is a device.
  const Case cases[] = {
      {"map is the source", copy, source->string()},
      {"map links to the source", copy, (tmp_ / "link-to-source").string()},
      {"map is the image", copy, copy},
      {"map is the image by another spelling", copy, (tmp_ / "." / "copy.img").string()},
      {"map is an existing file (no one to confirm)", copy, kept.string()},
      {"map is a device", copy, "/dev/null"},
  };
  for (const auto& c : cases) {
    // Removed before each case so a copy left by one case cannot fail the next case's check.
    fs::remove(copy);
    const Ran r = Salvor("clone --map '" + c.map + "' " + Quote(*source) + " '" + c.image + "'");
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(ReadText(kept), "precious") << c.name;
    EXPECT_FALSE(fs::exists(copy) && fs::file_size(copy) > 0) << c.name;
  }
  // A new map path gets the map, written whole, beside an image equal to the source.
  const Ran r =
      Salvor("clone --map " + Quote(tmp_ / "new.map") + " " + Quote(*source) + " '" + copy + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::Sha256File(copy), test::Sha256File(*source));
  const std::string map = ReadText(tmp_ / "new.map");
  // A map line for the whole 16 MiB source: start 0x00000000, size 0x01000000 (16777216 bytes),
  // marked "+".
  EXPECT_NE(map.find("0x00000000  0x01000000  +"), std::string::npos) << map;
  // No leftover file with ".part" in its name may remain beside the map and image.
  for (const auto& entry : fs::directory_iterator(tmp_.path()))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(SafetyTest, CloneCopiesAPartialLastSector) {
  const auto source = FatImage("source.img", {{"first.txt", "one"}});
  if (!source) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  // Appending 100 bytes makes the size 16777216 + 100. Those last 100 bytes are less than one
  // 512-byte sector.
  std::ofstream(*source, std::ios::app | std::ios::binary) << std::string(100, 'T');
  test::UnchangedGuard unchanged(*source);
  const fs::path copy = tmp_ / "copy.img";
  const Ran r =
      Salvor("clone --map " + Quote(tmp_ / "new.map") + " " + Quote(*source) + " " + Quote(copy));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(copy), fs::file_size(*source));
  EXPECT_EQ(test::Sha256File(copy), test::Sha256File(*source));
  // Stderr must mention the trailing 100 bytes, and the map size becomes 0x01000064 (16777216 +
  // 0x64 = 16777316).
  EXPECT_NE(r.err.find("100 bytes"), std::string::npos) << r.err;
  EXPECT_NE(ReadText(tmp_ / "new.map").find("0x00000000  0x01000064  +"), std::string::npos)
      << ReadText(tmp_ / "new.map");
}

// ---- Recover: where the files go -------------------------------------------------------

TEST_F(SafetyTest, RecoverRefusesAFolderOnTheImageItselfMountedByFuse) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "fusermount"})
    if (!test::ToolAvailable(tool)) GTEST_SKIP() << tool << " is missing";
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and FUSE";
  const fs::path image = tmp_ / "ntfs.img";
  // -F lets mkntfs format a plain file, -Q makes it quick, and -H/-S set heads and sectors per
  // track.
  ASSERT_EQ(RunCommand("truncate -s 32M " + Quote(image) + " && mkntfs -q -F -Q -H 255 -S 63 " +
                       Quote(image) + " >/dev/null 2>&1"),
            0);
  const fs::path mount = tmp_ / "mnt";
  fs::create_directory(mount);
  if (RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mount) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  // Added to mounts_ so TearDown's fusermount fallback releases the FUSE mount.
  mounts_.push_back(mount);
  std::ofstream(mount / "note.txt") << "inside the image";
  fs::create_directory(mount / "x");
  // Flushes the note and folder into the image before hashing, so the hash taken next is the state
  // a refused recover must leave untouched.
  RunCommand("sync");
  const std::string before = test::Sha256File(image);
  const Ran r = Salvor("recover --mode deleted --to " + Quote(mount / "x") + " " + Quote(image));
  // Recovering into a folder that lives inside the image being read must fail with exit 1, write
  // nothing into x, and leave the image hash unchanged.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot be saved on the drive being recovered"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(mount / "x"));
  EXPECT_EQ(test::Sha256File(image), before);
}

TEST_F(SafetyTest, WriteFailuresAreBlamedOnTheFolderAndFailTheRun) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) files.push_back({"file" + std::to_string(i) + ".txt", "content"});
  const auto image = FatImage("disk.img", files);
  if (!image) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  test::UnchangedGuard unchanged(*image);

  // A read-only folder is refused before the scan.
  const auto read_only = Tmpfs("ro", "ro,size=1m");
  if (!read_only) GTEST_SKIP() << "needs root to mount a tmpfs";
  // A read-only tmpfs must be rejected with exit 1 and the C-locale text for that error.
  Ran r = Salvor("recover --to " + Quote(*read_only) + " " + Quote(*image));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;

  // A folder that runs out of inodes halfway: every unwritten file is reported as such.
  const auto few_inodes = Tmpfs("few", "size=64m,nr_inodes=8");
  // The first tmpfs mounted, so this one should mount too; a failure here is a real failure, not a
  // skip.
  ASSERT_TRUE(few_inodes);
  // nr_inodes=8 lets only a few of the 12 files be created. The failures must be blamed on the
  // folder (ENOSPC text), not on the drive as poor contact or read errors.
  r = Salvor("recover --to " + Quote(*few_inodes) + " " + Quote(*image));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("could not be written to the recovery folder: No space left on device"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("poor contact"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("read errors"), std::string::npos) << r.err;
}

// ---- Text output ---------------------------------------------------------------------------

TEST_F(SafetyTest, ControlCharactersInNamesReachTheTerminalEscaped) {
  const auto image = FatImage("disk.img", {{"abcdefghijklm.txt", "one"}});
  if (!image) GTEST_SKIP() << "mkfs.fat or mcopy is missing";
  // The long name's first two runs of characters become ESC [ 3 1 m, and a line break
  // and a bell; the short name and its checksum stay as they were.
  std::string bytes = ReadText(*image);
  // FAT long names are stored as UTF-16LE, so an ASCII text is found as each byte followed by a
  // zero byte.
  auto utf16 = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // Each replacement has the same length as the text it covers (5 and 6 characters). The long name
  // becomes ESC "[31m", newline, "FAKE", BEL, "lm.txt" while the entry layout is kept.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"abcde", "\x1b[31m"}, {"fghijk", "\nFAKE\a"}}) {
    const size_t at = bytes.find(utf16(from));
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, utf16(to).size(), utf16(to));
  }
  // Writes the edited bytes back over the whole image before the guard is taken.
  std::ofstream(*image, std::ios::binary | std::ios::trunc) << bytes;
  test::UnchangedGuard unchanged(*image);

  // Both listings must hold no raw ESC or BEL and must show the name with C-style escapes: \033,
  // \n and \a.
  for (const char* command : {"scan --mode deleted", "fs-list"}) {
    const Ran r = Salvor(std::string(command) + " " + Quote(*image));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << command;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << command;
    EXPECT_NE(r.out.find("\\033[31m\\nFAKE\\alm.txt"), std::string::npos) << command << "\n"
                                                                          << r.out;
    // No line of the listing begins with the forged part.
    EXPECT_EQ(r.out.find("\nFAKE"), std::string::npos) << command;
  }
  const Ran json = Salvor("scan --mode deleted --json " + Quote(*image));
  EXPECT_NE(json.out.find("\\u001b[31m\\nFAKE\\u0007lm.txt"), std::string::npos) << json.out;
}

// ---- Modes and folders -------------------------------------------------------------------

TEST_F(SafetyTest, AFolderOnAFileSystemNotReadIsNamed) {
  // Scanning a folder on a mounted ext4 image must fail with exit 1 and name the file system, not
  // the generic folder message.
  if (!test::ToolAvailable("mkfs.ext4") || ::geteuid() != 0)
    GTEST_SKIP() << "needs root, mkfs.ext4";
  const fs::path image = tmp_ / "ext4.img";
  ASSERT_EQ(RunCommand("truncate -s 16M " + Quote(image) + " && mkfs.ext4 -q " + Quote(image) +
                       " >/dev/null 2>&1"),
            0);
  const fs::path mount = tmp_ / "ext";
  fs::create_directory(mount);
  if (RunCommand("mount -o loop " + Quote(image) + " " + Quote(mount) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot loop-mount here";
  mounts_.push_back(mount);
  const Ran r = Salvor("scan " + Quote(mount));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ext4 file system"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Please choose a valid folder"), std::string::npos) << r.err;
}

// ---- Signals -------------------------------------------------------------------------------

// Starts salvor with stdout into a pipe the test reads; answers its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& runtime, int& out_fd,
            const fs::path& err) {
  // Stdout goes through a pipe the parent reads. If pipe fails, -1 is returned before any fork.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  // In the child, stdout becomes the pipe's write end and stderr an owner-only file, and the read
  // end is closed. exec replaces the child, and _exit(127) is reached only if exec fails.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    ::close(fds[0]);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::vector<char*> argv;
    // argv[0] is the program path, and the strings stay alive until execv, which only needs their
    // pointers.
    const std::string program = std::string(SALVOR_RUNTIME_DIR) + "/salvor";
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent closed its write end just before, so a read on out_fd sees end of file once the
  // child and its copies of the write end are gone.
  out_fd = fds[0];
  return pid;
}

// Reads until end of file or a read error, then closes the descriptor.
std::string Drain(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

TEST_F(SafetyTest, HangUpAndTerminationStopTheScanAndPrintWhatWasFound) {
  // A large empty image keeps a deep scan busy long enough to be stopped.
  const fs::path image = tmp_ / "big.img";
  // A sparse 64 GiB file of zeros takes no disk space, yet keeps the scan busy for the 1.5 s wait.
  ASSERT_EQ(RunCommand("truncate -s 64G " + Quote(image)), 0);
  for (int signal : {SIGHUP, SIGTERM}) {
    int out = -1;
    const pid_t pid = Spawn({"scan", image.string()}, (tmp_ / "run").string(), out, tmp_ / "e");
    ASSERT_GT(pid, 0);
    ::usleep(1500 * 1000);
    ::kill(pid, signal);
    // Draining before waitpid keeps the child from blocking on a full pipe while the parent waits
    // for it.
    const std::string text = Drain(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The signal must be caught: the program exits with 1, its stdout still carries the
    // "PARTITION" results, and its stderr says the scan stopped.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << signal;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("PARTITION"), std::string::npos) << text;
    EXPECT_NE(ReadText(tmp_ / "e").find("scan stopped"), std::string::npos);
  }
}

TEST_F(SafetyTest, AStopWhileResultsArePrintedEndsAfterAWholeLine) {
  for (const char* tool : {"mkfs.fat", "mcopy"})
    if (!test::ToolAvailable(tool)) GTEST_SKIP() << tool << " is missing";
  // All files in one mcopy run: quicker than one each.
  const fs::path image = tmp_ / "many.img";
  const fs::path src = tmp_ / "src";
  fs::create_directory(src);
  // 500 one-byte files are copied with a single mcopy through the shell glob.
  for (int i = 0; i < 500; ++i) std::ofstream(src / ("file" + std::to_string(i) + ".txt")) << "x";
  ASSERT_EQ(RunCommand("truncate -s 16M " + Quote(image) + " && mkfs.fat " + Quote(image) +
                       " >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(image) + " " +
                       Quote(src) + "/* ::/"),
            0);
  test::UnchangedGuard unchanged(image);
  int out = -1;
  const pid_t pid = Spawn({"scan", "--mode", "deleted", "--json", image.string()},
                          (tmp_ / "run").string(), out, tmp_ / "e");
  ASSERT_GT(pid, 0);
  // The listing is larger than the pipe: the program blocks in the middle of it.
  const int capacity = ::fcntl(out, F_GETPIPE_SZ);
  int waiting = 0;
  for (int i = 0; i < 600 && waiting < capacity; ++i) {
    ::usleep(50 * 1000);
    ::ioctl(out, FIONREAD, &waiting);
  }
  ASSERT_GE(waiting, capacity) << "the listing never filled the pipe";
  ::kill(pid, SIGINT);
  ::usleep(200 * 1000);
  const std::string text = Drain(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "killed mid-line";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  ASSERT_FALSE(text.empty());
  // The output must end with a newline, so the stop came after a whole line.
  EXPECT_EQ(text.back(), '\n');
  size_t lines = 0;
  // Each newline-ended line must parse as JSON on its own. The counter in the failure message
  // tells which line broke.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    EXPECT_TRUE(nlohmann::json::accept(text.substr(start, end - start))) << lines;
    start = end + 1;
    ++lines;
  }
  // Fewer than 501 lines shows the listing stopped before it was complete.
  EXPECT_LT(lines, 501u);  // it did stop early
}

}  // namespace
}  // namespace salvor

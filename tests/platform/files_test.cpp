/*
 * Exercises the Linux platform layer: INI values, whole-file reads, file times, the program's XDG
 * folders and desktop folder, the bounded state log, the runtime folder, named instance locks, and
 * memory and OS queries. Paths pass between the tests and the layer as UTF-16 through
 * FromNativePath and ToNativePath. Tests that change the environment do so through an EnvGuard.
 * The guard records each variable's first value and restores or unsets it when the test ends, so
 * later tests see the starting environment. Files are made inside a per-test TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace salvor::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const std::string& value) {
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first call per name records anything, so a variable set twice is restored to its
  // value from before the guard.
  void Remember(const char* name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name);
    // A variable that was unset is remembered as nullopt and is unset again, not set to an empty
    // string.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::u16string Wide(const fs::path& p) {
  return FromNativePath(p.string());
}

void WriteFile(const fs::path& p, const std::string& text) {
  // The temporary stream writes in binary and closes at the end of the statement, so the file is
  // complete before it is read.
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses stop the first argument from being parsed as a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Ini, ReadsValuesAsAPrivateProfileReaderDoes) {
  test::TempDir dir;
  const fs::path ini = dir / "salvor.ini";
  WriteFile(ini,
            "\xEF\xBB\xBF; a comment\r\n"
            "top=outside any section\r\n"
            "[Main]\r\n"
            "  Language = zh-CN  \r\n"
            "Empty=\r\n"
            "Quoted=\"  spaced  \"\r\n"
            "Equals=a=b\r\n"
            ";Commented=1\r\n"
            "Name=照片\r\n"
            "[ Other ]\n"
            "language=en\n"
            "[main]\n"
            "Late=second block of the same section\n"
            "Language=ignored, the first one counts\n");
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  };
  // Section and key names match regardless of case. Spaces around keys, values and section names
  // are trimmed, but quotes keep inner spaces. A value splits at the first '=' only. A commented
  // line, a key before any section and a missing section give "". A repeated section continues the
  // first, and its first Language wins.
  const Case cases[] = {
      {u"Main", u"Language", u"zh-CN"},
      {u"MAIN", u"language", u"zh-CN"},
      {u"Other", u"Language", u"en"},
      {u"Main", u"Quoted", u"  spaced  "},
      {u"Main", u"Equals", u"a=b"},
      {u"Main", u"Name", u"照片"},
      {u"Main", u"Late", u"second block of the same section"},
      {u"Main", u"Empty", u""},
      {u"Main", u"Commented", u""},
      {u"Main", u"top", u""},
      {u"Missing", u"Language", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.section) + "/" + EncodeUtf8(c.key));
    EXPECT_EQ(ReadIniValue(Wide(ini), c.section, c.key), c.value);
  }
  EXPECT_EQ(ReadIniValue(Wide(dir / "absent.ini"), u"Main", u"Language"), u"");
}

TEST(Files, ReadWholeFileReadsRegularFilesOnly) {
  test::TempDir dir;
  std::string content(100000, '\0');
  // i * 7 wraps through every byte value, zeros included, so a text-mode read or a stop at NUL
  // would differ.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteFile(dir / "data.bin", content);
  const auto data = ReadWholeFile(Wide(dir / "data.bin"));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), content);

  // /proc files report size 0 yet have content.
  const auto status = ReadWholeFile(u"/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->empty());

  EXPECT_FALSE(ReadWholeFile(Wide(dir / "absent")));
  // A directory is refused.
  EXPECT_FALSE(ReadWholeFile(Wide(dir.path())));
  EXPECT_FALSE(ReadWholeFile(u"/dev/zero"));  // would never end
  // A NUL would cut the path short at the system call: "data.bin" must not be read.
  EXPECT_FALSE(ReadWholeFile(Wide(dir / "data.bin") + std::u16string(1, u'\0') + u"x"));
}

TEST(Files, SetFileTimesSetsModificationAndAccess) {
  test::TempDir dir;
  const fs::path file = dir / "f";
  WriteFile(file, "x");
  // Modification time 1000000000, then access time 1100000000, both checked through stat.
  ASSERT_TRUE(SetFileTimes(Wide(file), 1000000000, 1100000000));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
  EXPECT_FALSE(SetFileTimes(Wide(dir / "absent"), 0, 0));
}

TEST(Folders, OwnFoldersFollowXdgAndArePrivate) {
  test::TempDir dir;
  EnvGuard env;
  env.Set("XDG_DATA_HOME", (dir / "data").string());
  env.Set("XDG_STATE_HOME", (dir / "state").string());
  env.Set("XDG_CONFIG_HOME", (dir / "config").string());
  // A relative XDG_CACHE_HOME is ignored, so the cache falls back to $HOME/.cache.
  env.Set("XDG_CACHE_HOME", "relative/is/ignored");
  env.Set("HOME", (dir / "home").string());
  struct Case {
    std::u16string folder;
    fs::path expected;
  };
  const Case cases[] = {
      {UserDataFolder(), dir / "data/salvor"},
      {UserStateFolder(), dir / "state/salvor"},
      {UserConfigFolder(), dir / "config/salvor"},
      {UserCacheFolder(), dir / "home/.cache/salvor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EXPECT_EQ(ToNativePath(c.folder), c.expected.string());
    struct stat st;
    ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Each folder is created with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(FolderIsWritable(c.folder));
  }
  // The probe leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(dir / "data/salvor"));
  EXPECT_FALSE(FolderIsWritable(Wide(dir / "absent")));
}

TEST(Folders, DesktopComesFromUserDirs) {
  test::TempDir dir;
  EnvGuard env;
  env.Set("HOME", (dir / "home").string());
  env.Set("XDG_CONFIG_HOME", (dir / "config").string());
  // With no user-dirs.dirs the desktop is $HOME/Desktop. Once the file names another folder, the
  // $HOME in its value is expanded.
  EXPECT_EQ(ToNativePath(DesktopFolder()), (dir / "home/Desktop").string());
  fs::create_directories(dir / "config");
  WriteFile(dir / "config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(ToNativePath(DesktopFolder()), (dir / "home/Schreibtisch").string());
}

// The event log is written only into a folder and a file of our own, and stays bounded.
TEST(StateLog, WritesOnlyOwnFilesAndStaysBounded) {
  test::TempDir tmp;
  EnvGuard env;
  env.Set("XDG_STATE_HOME", tmp.path().string());
  const fs::path folder = tmp / "salvor";
  ASSERT_TRUE(AppendToStateLog("events.log", "first\n", 1000));
  EXPECT_EQ(ReadText(folder / "events.log"), "first\n");

  // A link planted under the log's name is not followed.
  const fs::path victim = tmp / "victim.txt";
  WriteFile(victim, "untouched");
  fs::remove(folder / "events.log");
  fs::create_symlink(victim, folder / "events.log");
  EXPECT_FALSE(AppendToStateLog("events.log", "planted\n", 1000));
  EXPECT_EQ(ReadText(victim), "untouched");
  // Nor is a second hard link to someone's file.
  fs::remove(folder / "events.log");
  fs::create_hard_link(victim, folder / "events.log");
  EXPECT_FALSE(AppendToStateLog("events.log", "linked\n", 1000));
  EXPECT_EQ(ReadText(victim), "untouched");
  fs::remove(folder / "events.log");

  // Past the limit the log is moved aside: one older generation, never more.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(AppendToStateLog("events.log", "0123456789\n", 200));
  EXPECT_LE(fs::file_size(folder / "events.log"), 200u + 11u);
  EXPECT_LE(fs::file_size(folder / "events.log.1"), 200u + 11u);

  // A folder that belongs to someone else is not written into.
  if (::geteuid() == 0) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(AppendToStateLog("events.log", "foreign\n", 1000));
    EXPECT_FALSE(fs::exists(folder / "events.log"));
  }
}

TEST(Folders, RuntimeFolderFallbackIsPrivate) {
  EnvGuard env;
  env.Unset("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR the folder is /tmp/salvor- followed by the effective user id.
  const std::string expected = "/tmp/salvor-" + std::to_string(::geteuid());
  // A folder left too open by an earlier run is closed again.
  ::mkdir(expected.c_str(), 0700);
  ::chmod(expected.c_str(), 0755);
  EXPECT_EQ(ToNativePath(RuntimeFolder()), expected);
  struct stat st;
  // lstat, so a symbolic link in the folder's place would not count as a directory.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  test::TempDir dir;
  env.Set("XDG_RUNTIME_DIR", dir.path().string());
  // A set XDG_RUNTIME_DIR is used as given.
  EXPECT_EQ(ToNativePath(RuntimeFolder()), dir.path().string());
}

TEST(Folders, ProgramFolderHoldsThisProgram) {
  const fs::path folder = ToNativePath(ProgramFolder());
  // /proc/self/exe names the running test binary, so its parent must be the same folder.
  EXPECT_TRUE(fs::equivalent(folder, fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  test::TempDir dir;
  EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", dir.path().string());
  auto first = AcquireInstanceLock(u"SalvorTestMutex");
  ASSERT_NE(first, nullptr);
  // The same name is refused while held; a different name takes its own lock.
  EXPECT_EQ(AcquireInstanceLock(u"SalvorTestMutex"), nullptr);
  EXPECT_NE(AcquireInstanceLock(u"AnotherMutex"), nullptr);
  // Releasing the first holder frees the name.
  first.reset();
  EXPECT_NE(AcquireInstanceLock(u"SalvorTestMutex"), nullptr);
}

TEST(InstanceLock, NameCannotLeaveTheRuntimeFolder) {
  test::TempDir dir;
  EnvGuard env;
  fs::create_directories(dir / "run");
  env.Set("XDG_RUNTIME_DIR", (dir / "run").string());
  auto lock = AcquireInstanceLock(u"../escape/x");
  ASSERT_NE(lock, nullptr);
  // Each slash becomes an underscore and .lock is appended, so "../escape/x" stays inside the
  // folder as .._escape_x.lock.
  EXPECT_TRUE(fs::exists(dir / "run/.._escape_x.lock"));
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(System, DescribesMemoryAndOs) {
  const auto memory = QueryMemoryStatus();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total_mib, 0u);
  EXPECT_LE(memory->available_mib, memory->total_mib);
  // rfind from position 0 matches only at the start, so this checks that the description begins
  // with "Linux ".
  EXPECT_EQ(OsDescription().rfind("Linux ", 0), 0u);
}

}  // namespace
}  // namespace salvor::platform

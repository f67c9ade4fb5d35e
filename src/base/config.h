// Start-up configuration: the base file Base.dat, the resource pack Recovery.dat with the
// brand's settings file and the language files, and the three process-wide key tables
// that texts.h looks up. The core functions take their inputs explicitly (INI reader,
// sleep, pack bytes, expected size, digest and mask); the production wrappers use the
// files next to the executable and the values built into the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salvor {

class MemoryZip;

// A key → value table. Keys are kept lower-cased (ASCII) with a trailing colon, so keys
// that differ only in case or by a trailing colon find the same entry.
class KeyTable {
 public:
  static std::u16string NormalKey(std::u16string_view key);

  // A later value for the same key replaces the earlier one.
  void Set(std::u16string_view key, std::u16string value);
  // "" when the key is missing or the table has not been loaded.
  std::u16string Find(std::u16string_view key) const;
  bool Contains(std::u16string_view key) const;

  bool loaded() const { return loaded_; }
  void MarkLoaded() { loaded_ = true; }
  void Clear();
  const std::map<std::u16string, std::u16string>& entries() const { return entries_; }

 private:
  std::map<std::u16string, std::u16string> entries_;
  bool loaded_ = false;
};

struct SoftTables {
  KeyTable base;      // Base.dat: brand, version, language, owner
  KeyTable settings;  // the brand's VerCfg.txt, accepted keys only
  KeyTable texts;     // the selected language file
};

// ---- Text files of the pack ---------------------------------------------------------

// UTF-16 little-endian bytes to text; a leading byte-order mark is dropped, and so is a
// trailing odd byte.
std::u16string DecodeUtf16Le(std::span<const uint8_t> bytes);

struct KeyLine {
  std::u16string key;    // as written, before the first colon
  std::u16string value;  // after the first colon, trimmed as the tables store it
};

// Splits text at line breaks (CR, LF or CR LF) and keeps each line whose first colon is
// not its first character. Values lose leading spaces and tabs and trailing spaces.
std::vector<KeyLine> ParseKeyLines(std::u16string_view text);

// Leading spaces and tabs and trailing spaces removed.
std::u16string TrimValue(std::u16string_view value);

// Setting names the settings table accepts (without prefix and colon).
std::span<const std::u16string_view> AcceptedSettingKeys();

// Fills `texts` from a language file: every line with a colon after its first character.
void LoadTextTable(std::u16string_view text, KeyTable& texts);

// Fills `settings` from a brand settings file: only lines whose key is "Default-" or
// `edition` + "-" followed by an accepted setting name.
void LoadSettingsTable(std::u16string_view text, std::u16string_view edition, KeyTable& settings);

// ---- Base.dat ----------------------------------------------------------------------

// Reads one key of one INI section; "" when missing.
using IniReader =
    std::function<std::u16string(std::u16string_view section, std::u16string_view key)>;
using Sleeper = std::function<void(uint32_t ms)>;

// Reads Brand, Version, language and Owner from section "Setting" into `base`. An empty
// read is retried once after 1000 ms. Returns "" or "ReadBaseCfg err 1/2/3".
std::string ReadBaseSettings(const IniReader& read, const Sleeper& sleep, KeyTable& base);

// ---- Recovery.dat --------------------------------------------------------------------

// What the pack must look like: its exact size and MD5, and the scrambling mask.
struct PackCheck {
  uint64_t size = 0;
  std::string md5;  // 32 upper-case hexadecimal digits
  uint16_t mask = 0;
  bool verify = true;  // false only for tools and fuzzing that feed arbitrary packs
};

// The values built into the program for the pack made at build time.
PackCheck BuiltInPackCheck();

struct PackOpenResult {
  std::unique_ptr<MemoryZip> zip;
  int error = 0;  // 0, or 2 digest failed, 3 size or digest differ, 4 not a ZIP archive
};
// Checks the pack, descrambles it and opens it as a ZIP archive.
PackOpenResult OpenPack(std::vector<uint8_t> pack, const PackCheck& check);

// Fills the settings and text tables from an opened pack, using the brand, edition and
// language of `base`. Returns "" or "GetSoftCfgFromFile err 4/5".
std::string LoadTablesFromPack(MemoryZip& zip, const KeyTable& base, KeyTable& settings,
                               KeyTable& texts);

// The whole pack step over bytes already read (nullopt: the read failed). Returns "" or
// "GetSoftCfgFromFile err 1" … "err 5".
std::string LoadSettingsPack(std::optional<std::vector<uint8_t>> pack, const PackCheck& check,
                             const KeyTable& base, KeyTable& settings, KeyTable& texts);

// ---- Start-up ----------------------------------------------------------------------

// The video-sample switches read at start-up (each "1" in its setting).
struct VideoSampleSwitches {
  bool sample_size = false;  // VideoSampleSize
  bool sample01 = false;     // VideoSample01
  bool sample02 = false;     // VideoSample02
  bool sample20 = false;     // VideoSample20
};

struct SoftCfgSource {
  IniReader read_ini;
  Sleeper sleep;
  std::function<std::optional<std::vector<uint8_t>>()> read_pack;
  PackCheck check;
  // Replaces the video-sample switches of the settings (chosen from a sample clip).
  std::optional<VideoSampleSwitches> video_samples;
};

// Base.dat and Recovery.dat next to the executable, the built-in pack values and the real
// sleep.
SoftCfgSource ProductionSoftCfgSource();

// ReadBaseSettings, LoadSettingsPack, the video-sample switches (the source's own when it
// has them), then the pack once more for
// the skin images; fills the process-wide tables. Returns "" or the first error text
// ("InitSoftCfg err 1" when the second read of the pack fails).
std::string InitSoftCfg(const SoftCfgSource& source);
std::string InitSoftCfg();

// The process-wide tables behind GetText, SettingValue and BaseValue. Filled once at
// start-up; tests may install their own.
const SoftTables& ProcessTables();
void InstallProcessTables(SoftTables tables);
void ResetProcessTables();

const VideoSampleSwitches& VideoSamples();

// A skin image of the pack by entry name ("Dlg/MainDlg.bmp"); a name that starts with "/"
// lies in the brand's folder ("/Splash.bmp"). nullopt when missing or not loaded.
std::optional<std::vector<uint8_t>> SkinImage(std::u16string_view name);

// The start-up failure message, compiled in because it is shown when the pack cannot be
// read: Chinese when the user's locale (LC_ALL, LC_MESSAGES, LANG, first one set) starts
// with "zh", English otherwise.
std::u16string ConfigFailureText();
std::u16string ConfigFailureText(std::string_view locale);

}  // namespace salvor

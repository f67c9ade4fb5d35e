// The program's side of the media-player plugin: the kernel plugin that hands out the
// player factory, the factory that loads libsalvorplay.so from the program's own folder,
// and a player over one found file whose bytes come through the sector reader.
//
// A front end keeps one kernel plugin for the program's life and, for a video or sound:
//   auto factory = plugin->QueryService("PlayerFactory");    // null: nothing is played
//   auto player = factory->CreatePlayer();
//   player->OpenNode(results, ref, results.Device());  // the play button's first press
//   then NextFrame on a timer, TogglePlay for the button, Stop when the window changes file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/part_info.h"
#include "platform/platform.h"
#include "player/salvorplay.h"
#include "results/node_thumbnail.h"
#include "results/result_set.h"

namespace salvor::preview {

inline constexpr std::u16string_view kPlayerLibrary = u"libsalvorplay.so";

// Error indexes of the player window's texts ("PlayerErr0".."PlayerErr3").
inline constexpr int kNoPlayerError = -1;
// The index for a player result; kNoPlayerError for success.
int PlayerErrorIndex(int result);

class PlayerFactory;

// Reads up to `length` bytes at `offset`; the count, or -1 when the read failed.
using MediaReader = std::function<int64_t(uint64_t offset, uint8_t* buffer, uint32_t length)>;

// One player. The play button walks its states: stopped (0) -> playing (1) -> paused (2)
// -> playing ...
class MediaPlayer {
 public:
  enum State { kStopped = 0, kPlaying = 1, kPaused = 2 };
  enum class Fetch { kFrame, kNone, kEnd, kError };

  ~MediaPlayer();
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  // Opens media of `size` bytes served by `read`; playback starts. Answers a player
  // result (SALVOR_PLAYER_OK or an error).
  int Open(MediaReader read, uint64_t size, std::vector<SalvorMediaExtent> extents = {});
  // Opens a found file through its extents on `device`.
  int OpenNode(const ResultSet& results, NodeRef ref, const PartInfo& device);

  // The play button: pause while playing; while paused, resume (from the start when the
  // end was reached). False when stopped: the owner opens the media instead.
  bool TogglePlay();
  void Stop();
  State CurrentState() const { return state_; }
  double Position() const;
  double Duration() const;
  bool Seek(double seconds);
  // The next picture, as ARGB pixels in `frame` (its text stays empty).
  Fetch NextFrame(NodeThumbnail& frame, double* seconds = nullptr);

 private:
  friend class PlayerFactory;
  MediaPlayer(std::shared_ptr<PlayerFactory> factory, SalvorPlayer* player);
  static int64_t ReadThunk(void* context, uint64_t offset, uint8_t* buffer, uint32_t length);

  std::shared_ptr<PlayerFactory> factory_;
  SalvorPlayer* player_;
  State state_ = kStopped;
  bool ended_ = false;  // the last fetch found the end
  MediaReader read_;
  std::shared_ptr<void> source_;  // what `read_` reads from
  std::vector<SalvorMediaExtent> extents_;
};

// Loads the plugin and resolves its four functions; "start" is called once with the host
// record, "stop" when the factory goes and the library is unloaded after it.
class PlayerFactory : public std::enable_shared_from_this<PlayerFactory> {
 public:
  // Null when the library is absent or lacks one of the four functions, or refuses to start.
  static std::shared_ptr<PlayerFactory> Load(std::u16string_view library_name,
                                             std::string* error = nullptr);
  ~PlayerFactory();

  // A new player ("get"); null when the plugin gives none.
  std::unique_ptr<MediaPlayer> CreatePlayer();
  // "fetch", forwarded unchanged.
  int Fetch(SalvorPlayer* player, SalvorFrame* frame) const { return fetch_(player, frame); }

 private:
  PlayerFactory() = default;

  std::unique_ptr<platform::ProgramLibrary> library_;
  SalvorPlayerHost host_{};
  SalvorPlayStart start_ = nullptr;
  SalvorPlayGet get_ = nullptr;
  SalvorPlayFetch fetch_ = nullptr;
  SalvorPlayStop stop_ = nullptr;
};

// Hands out the services of the player; the factory is loaded on first request.
class PlayerKernelPlugin {
 public:
  explicit PlayerKernelPlugin(std::u16string library_name);
  // "PlayerFactory": the factory, or null when the plugin cannot be loaded. Other names:
  // null.
  std::shared_ptr<PlayerFactory> QueryService(std::string_view service);
  const std::string& LoadError() const { return error_; }

 private:
  std::mutex lock_;
  std::u16string library_name_;
  bool tried_ = false;
  std::shared_ptr<PlayerFactory> factory_;
  std::string error_;
};

std::unique_ptr<PlayerKernelPlugin> CreatePlayerKernelPlugin(
    std::u16string library_name = std::u16string(kPlayerLibrary));

}  // namespace salvor::preview

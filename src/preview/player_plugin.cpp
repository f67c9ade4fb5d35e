/*
 * Connects the program to the player plugin. PlayerFactory loads the library, resolves its four
 * functions and calls start, and calls stop before the library is unloaded. Each MediaPlayer wraps
 * one plugin player and holds the factory through a shared pointer, so the library outlives every
 * player. While a player plays, the plugin's reads go through ReadThunk to the stored MediaReader,
 * which for a found file reads through FoundFile. PlayerKernelPlugin creates the factory once, on
 * the first request for it.
 */
#include "preview/player_plugin.h"

#include <algorithm>

#include "base/diagnostics.h"
#include "fs/found_file.h"

namespace salvor::preview {

namespace {

// Plugin log lines become program events with a "player: " prefix; a null text is dropped.
void LogFromPlugin(void*, const char* text) {
  if (text) ReportEvent(0, std::string("player: ") + text);
}

}  // namespace

int PlayerErrorIndex(int result) {
  if (result >= SALVOR_PLAYER_ERR_READ && result <= SALVOR_PLAYER_ERR_STREAM) return result - 1;
  // Any result outside 1..4 other than success, including SALVOR_PLAYER_ERR_STATE, maps to index
  // 1.
  return result == SALVOR_PLAYER_OK ? kNoPlayerError : 1;
}

// ---- MediaPlayer -------------------------------------------------------------------------

MediaPlayer::MediaPlayer(std::shared_ptr<PlayerFactory> factory, SalvorPlayer* player)
    : factory_(std::move(factory)), player_(player) {
  // No window is handed over: pictures are taken through NextFrame. The results of these two calls
  // are not checked.
  player_->set_output(player_, nullptr);
  player_->initialize(player_);
}

// Stop runs before release while read_ and source_ are still valid; factory_ is destroyed only
// after this body, so a last reference unloads the library after release.
MediaPlayer::~MediaPlayer() {
  Stop();
  player_->release(player_);
}

// The C callback given to the plugin; context is the MediaPlayer passed as read_context. Without a
// reader every read fails.
int64_t MediaPlayer::ReadThunk(void* context, uint64_t offset, uint8_t* buffer, uint32_t length) {
  auto* self = static_cast<MediaPlayer*>(context);
  return self->read_ ? self->read_(offset, buffer, length) : -1;
}

int MediaPlayer::Open(MediaReader read, uint64_t size, std::vector<SalvorMediaExtent> extents) {
  // Stops any earlier media first, which also drops the previous source.
  Stop();
  read_ = std::move(read);
  // Kept in a member because media.extents points into it and must stay valid after open returns.
  extents_ = std::move(extents);
  SalvorMediaOpen media{};
  media.interface_version = SALVOR_PLAYER_INTERFACE;
  media.file_name = "img.img";
  media.extent_count = static_cast<uint32_t>(extents_.size());
  media.extents = extents_.empty() ? nullptr : extents_.data();
  media.size = size;
  media.read = ReadThunk;
  media.read_context = this;
  const int result = player_->open(player_, &media);
  // Only a successful open counts as playing; ended_ is cleared for the new media.
  state_ = result == SALVOR_PLAYER_OK ? kPlaying : kStopped;
  ended_ = false;
  return result;
}

int MediaPlayer::OpenNode(const ResultSet& results, NodeRef ref, const PartInfo& device) {
  Stop();
  std::shared_ptr<FoundFile> file = FoundFile::Open(results, ref, device);
  if (!file) return SALVOR_PLAYER_ERR_READ;
  std::vector<SalvorMediaExtent> extents;
  // Each run of the found file becomes one extent, passed on for messages.
  for (const Run& run : file->Extents()) extents.push_back({run.start_lba, run.sectors});
  const uint64_t size = file->Size();
  FoundFile* raw = file.get();
  const int result = Open(
      [raw, size](uint64_t offset, uint8_t* buffer, uint32_t length) -> int64_t {
        // Reads at or past the file's size answer 0, the end of the media.
        if (offset >= size) return 0;
        const uint64_t n = raw->Read(offset, buffer, length);
        // Nothing at all where data should be is a failed read, not the end.
        return n == 0 ? -1 : static_cast<int64_t>(n);
      },
      size, std::move(extents));
  // Assigned after Open because Open's Stop resets source_; the lambda's raw pointer is valid only
  // while source_ holds the file.
  source_ = std::move(file);  // kept while the player reads
  return result;
}

bool MediaPlayer::TogglePlay() {
  if (state_ == kPlaying) {
    if (player_->pause(player_) != SALVOR_PLAYER_OK) return false;
    state_ = kPaused;
    return true;
  }
  if (state_ == kPaused) {
    // At the end (the last picture's time may fall short of the duration): from the start.
    const double duration = Duration();
    // With a known duration of 10.0 s and a position of 10.0 s, the player seeks to 0 before
    // resuming; with no positive duration only ended_ triggers the rewind. The seek's result is
    // ignored.
    if (ended_ || (duration > 0 && Position() >= duration)) Seek(0);
    ended_ = false;
    if (player_->resume(player_) != SALVOR_PLAYER_OK) return false;
    state_ = kPlaying;
    return true;
  }
  return false;
}

void MediaPlayer::Stop() {
  // The plugin's stop is called only for a playing or paused player.
  if (state_ != kStopped) player_->stop(player_);
  state_ = kStopped;
  source_.reset();
}

double MediaPlayer::Position() const {
  return player_->position(player_);
}

double MediaPlayer::Duration() const {
  return player_->duration(player_);
}

bool MediaPlayer::Seek(double seconds) {
  return player_->seek(player_, seconds) == SALVOR_PLAYER_OK;
}

// Copies the frame because the plugin's pixels are valid only until its next fetch, seek or
// release; width times height is computed in size_t. On none, end or error `frame` is left
// unchanged, and an end makes the next TogglePlay start over.
MediaPlayer::Fetch MediaPlayer::NextFrame(NodeThumbnail& frame, double* seconds) {
  SalvorFrame raw{};
  const int result = factory_->Fetch(player_, &raw);
  if (result == SALVOR_FETCH_NONE) return Fetch::kNone;
  if (result == SALVOR_FETCH_END) {
    ended_ = true;
    return Fetch::kEnd;
  }
  if (result != SALVOR_FETCH_FRAME || !raw.pixels || raw.width == 0 || raw.height == 0)
    return Fetch::kError;
  frame.width = raw.width;
  frame.height = raw.height;
  frame.pixels.assign(raw.pixels, raw.pixels + size_t{raw.width} * raw.height);
  frame.text.clear();
  if (seconds) *seconds = raw.seconds;
  return Fetch::kFrame;
}

// ---- PlayerFactory -----------------------------------------------------------------------

std::shared_ptr<PlayerFactory> PlayerFactory::Load(std::u16string_view library_name,
                                                   std::string* error) {
  // Created with new because the constructor is private; the shared pointer is what later lets
  // CreatePlayer call shared_from_this.
  std::shared_ptr<PlayerFactory> factory(new PlayerFactory);
  factory->library_ = platform::LoadProgramLibrary(library_name, error);
  if (!factory->library_) return nullptr;
  factory->start_ = reinterpret_cast<SalvorPlayStart>(factory->library_->Symbol("start"));
  factory->get_ = reinterpret_cast<SalvorPlayGet>(factory->library_->Symbol("get"));
  factory->stop_ = reinterpret_cast<SalvorPlayStop>(factory->library_->Symbol("stop"));
  factory->fetch_ = reinterpret_cast<SalvorPlayFetch>(factory->library_->Symbol("fetch"));
  if (!factory->start_ || !factory->get_ || !factory->stop_ || !factory->fetch_) {
    if (error) *error = "the player library lacks one of start, get, stop and fetch";
    // Clearing stop_ keeps the destructor of this discarded factory from calling stop on a plugin
    // that was never started.
    factory->stop_ = nullptr;  // never started: nothing to stop
    return nullptr;
  }
  factory->host_.interface_version = SALVOR_PLAYER_INTERFACE;
  factory->host_.log = LogFromPlugin;
  if (factory->start_(&factory->host_) != SALVOR_PLAYER_OK) {
    if (error) *error = "the player library refused to start";
    factory->stop_ = nullptr;
    return nullptr;
  }
  return factory;
}

PlayerFactory::~PlayerFactory() {
  // stop before the library goes, so the plugin is stopped while its code is still loaded.
  if (stop_) stop_();
  library_.reset();
}

std::unique_ptr<MediaPlayer> PlayerFactory::CreatePlayer() {
  SalvorPlayer* player = get_();
  if (!player) return nullptr;
  // Each player keeps a shared reference to this factory.
  return std::unique_ptr<MediaPlayer>(new MediaPlayer(shared_from_this(), player));
}

// ---- PlayerKernelPlugin ------------------------------------------------------------------

PlayerKernelPlugin::PlayerKernelPlugin(std::u16string library_name)
    : library_name_(std::move(library_name)) {}

std::shared_ptr<PlayerFactory> PlayerKernelPlugin::QueryService(std::string_view service) {
  if (service != "PlayerFactory") return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  // Only the first request tries to load; a failure is kept, with its message in error_, and every
  // later request answers the same null. The mutex serialises concurrent first requests.
  if (!tried_) {
    tried_ = true;
    factory_ = PlayerFactory::Load(library_name_, &error_);
  }
  return factory_;
}

std::unique_ptr<PlayerKernelPlugin> CreatePlayerKernelPlugin(std::u16string library_name) {
  return std::make_unique<PlayerKernelPlugin>(std::move(library_name));
}

}  // namespace salvor::preview

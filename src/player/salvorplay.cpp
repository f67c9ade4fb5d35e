// libsalvorplay.so: the media player over FFmpeg. It demuxes and decodes what the program's
// read callback delivers and hands out pictures as 32-bit ARGB frames; it never opens a
// file, a device or a URL itself. Sound is decoded only to follow the position: the player
// has no audio output.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "player/salvorplay.h"

#define SALVOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Size of the buffer handed to the custom I/O context; FFmpeg asks ReadPacket for at most this
// many bytes per call.
constexpr int kIoBufferBytes = 64 * 1024;
// Larger pictures are refused rather than converted.
constexpr int64_t kMaxFramePixels = int64_t{8192} * 8192;
// Packets one fetch reads at most before answering "nothing yet".
constexpr int kPacketsPerFetch = 512;

// The host that start() was given; the library serves one program.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
const SalvorPlayerHost* g_host = nullptr;

// Only DoOpen moves to kPlaying, and only DoPause and DoResume switch between kPlaying and
// kPaused; fetch returns frames only in kPlaying.
enum class State { kIdle, kPlaying, kPaused, kStopped };

// The object behind each SalvorPlayer handle; api.self points back here so every callback can
// reach it through Self.
struct Player {
  SalvorPlayer api{};
  SalvorMediaOpen media{};
  State state = State::kIdle;
  // Set by DoInitialize; DoOpen refuses to run until it is true.
  bool initialized = false;
  // Byte position for the next host read, moved by ReadPacket and SeekData.
  uint64_t offset = 0;
  // Marks that the host read reported an error, so the caller can tell ERR_READ or a fetch error
  // apart from a format problem or a plain end.
  bool read_failed = false;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int video_stream = -1;
  int audio_stream = -1;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  // Holds the ARGB picture last returned by fetch; SalvorFrame::pixels points into it until the
  // next conversion or Close.
  std::vector<uint32_t> pixels;
  // Last known playback time in seconds: from video timestamps when there is video, otherwise from
  // audio timestamps.
  double position = 0;
  bool demux_ended = false;

  // Frees everything DoOpen built and resets the per-media fields; each free call tolerates a null
  // pointer, so Close can run on a half-opened or already closed player.
  void Close() {
    sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (format) avformat_close_input(&format);
    if (io) {
      // The I/O buffer is freed through io->buffer because FFmpeg may replace the buffer it was
      // given.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    video_stream = audio_stream = -1;
    pixels.clear();
    position = 0;
    demux_ended = false;
    offset = 0;
    read_failed = false;
  }
};

Player* Self(SalvorPlayer* api) {
  return api ? static_cast<Player*>(api->self) : nullptr;
}

// FFmpeg read callback: forwards to the host read at the current offset and maps a negative result
// to EIO and a zero result to end of file.
int ReadPacket(void* opaque, uint8_t* buffer, int size) {
  Player* p = static_cast<Player*>(opaque);
  if (size <= 0) return 0;
  // Reads past the declared media size stop here without calling the host.
  if (p->offset >= p->media.size) return AVERROR_EOF;
  const int64_t n =
      p->media.read(p->media.read_context, p->offset, buffer, static_cast<uint32_t>(size));
  if (n < 0) {
    p->read_failed = true;
    return AVERROR(EIO);
  }
  if (n == 0) return AVERROR_EOF;
  p->offset += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

// FFmpeg seek callback over the host media. Example: with size 5000 and offset 1000, SEEK_CUR -200
// gives 800 and SEEK_END -100 gives 4900; a negative target returns -1 and leaves offset
// unchanged.
int64_t SeekData(void* opaque, int64_t offset, int whence) {
  Player* p = static_cast<Player*>(opaque);
  const int64_t size = static_cast<int64_t>(p->media.size);
  // AVSEEK_FORCE is removed so the switch sees only the base mode.
  whence &= ~AVSEEK_FORCE;
  int64_t target;
  switch (whence) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<int64_t>(p->offset) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return -1;
  }
  if (target < 0) return -1;
  p->offset = static_cast<uint64_t>(target);
  return target;
}

// Media never leads the demuxer to other files or URLs (playlists, references).
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Returns an opened decoder for the stream, or null when no decoder exists or setup fails, freeing
// the partly built context in that case.
AVCodecContext* OpenDecoder(AVStream* stream) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return nullptr;
  // Decoding runs on a single thread.
  context->thread_count = 1;
  if (avcodec_parameters_to_context(context, stream->codecpar) < 0 ||
      avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  return context;
}

// Converts a timestamp to seconds with the stream's time base, e.g. pts 90000 at 1/90000 gives
// 1.0; -1 means no timestamp, and callers then keep the previous position.
double Seconds(const AVStream* stream, int64_t pts) {
  if (pts == AV_NOPTS_VALUE) return -1;
  return static_cast<double>(pts) * av_q2d(stream->time_base);
}

// The output target is ignored, because frames are only handed out through fetch.
int DoSetOutput(SalvorPlayer* api, void*) {
  return Self(api) ? SALVOR_PLAYER_OK : SALVOR_PLAYER_ERR_STATE;
}

int DoInitialize(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p) return SALVOR_PLAYER_ERR_STATE;
  p->initialized = true;
  return SALVOR_PLAYER_OK;
}

int DoOpen(SalvorPlayer* api, const SalvorMediaOpen* media) {
  Player* p = Self(api);
  if (!p || !p->initialized || !media || !media->read ||
      media->interface_version != SALVOR_PLAYER_INTERFACE)
    return SALVOR_PLAYER_ERR_STATE;
  // Any media already open is released first, so open may be called again on the same player.
  p->Close();
  p->media = *media;
  p->media.file_name = nullptr;  // not kept: the caller owns it
  p->media.extents = nullptr;
  p->media.extent_count = 0;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return SALVOR_PLAYER_ERR_STATE;
  // The I/O context is read-only with this player as opaque, so ReadPacket and SeekData receive
  // the Player.
  p->io = avio_alloc_context(buffer, kIoBufferBytes, 0, p, ReadPacket, nullptr, SeekData);
  if (!p->io) {
    av_free(buffer);
    return SALVOR_PLAYER_ERR_STATE;
  }
  p->format = avformat_alloc_context();
  if (!p->format) return SALVOR_PLAYER_ERR_STATE;
  p->format->pb = p->io;
  // The custom I/O flag keeps avformat_close_input from closing the caller-built pb; Close frees
  // it separately.
  p->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  p->format->io_open = RefuseNestedOpen;
  if (avformat_open_input(&p->format, "", nullptr, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    p->format = nullptr;
    // The flag is copied because Close resets it.
    const bool read_failed = p->read_failed;
    p->Close();
    return read_failed ? SALVOR_PLAYER_ERR_READ : SALVOR_PLAYER_ERR_FORMAT;
  }
  if (avformat_find_stream_info(p->format, nullptr) < 0) {
    const bool read_failed = p->read_failed;
    p->Close();
    return read_failed ? SALVOR_PLAYER_ERR_READ : SALVOR_PLAYER_ERR_FORMAT;
  }
  p->video_stream = av_find_best_stream(p->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  p->audio_stream = av_find_best_stream(p->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Any negative result from av_find_best_stream becomes -1 so later checks can use one sentinel.
  if (p->video_stream < 0) p->video_stream = -1;
  if (p->audio_stream < 0) p->audio_stream = -1;
  if (p->video_stream < 0 && p->audio_stream < 0) {
    p->Close();
    return SALVOR_PLAYER_ERR_STREAM;
  }
  if (p->video_stream >= 0) p->video = OpenDecoder(p->format->streams[p->video_stream]);
  if (p->audio_stream >= 0) p->audio = OpenDecoder(p->format->streams[p->audio_stream]);
  // With video present, only the video decoder is required; audio-only media requires the audio
  // decoder. A missing audio decoder beside video simply leaves audio null.
  if ((p->video_stream >= 0 && !p->video) || (p->video_stream < 0 && !p->audio)) {
    p->Close();
    return SALVOR_PLAYER_ERR_CODEC;
  }
  p->packet = av_packet_alloc();
  p->frame = av_frame_alloc();
  if (!p->packet || !p->frame) {
    p->Close();
    return SALVOR_PLAYER_ERR_STATE;
  }
  p->state = State::kPlaying;
  return SALVOR_PLAYER_OK;
}

int DoPause(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p || p->state != State::kPlaying) return SALVOR_PLAYER_ERR_STATE;
  p->state = State::kPaused;
  return SALVOR_PLAYER_OK;
}

int DoResume(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p || p->state != State::kPaused) return SALVOR_PLAYER_ERR_STATE;
  p->state = State::kPlaying;
  return SALVOR_PLAYER_OK;
}

double DoPosition(SalvorPlayer* api) {
  Player* p = Self(api);
  return p ? p->position : 0;
}

double DoDuration(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p || !p->format || p->format->duration == AV_NOPTS_VALUE) return 0;
  return static_cast<double>(p->format->duration) / AV_TIME_BASE;
}

int DoSeek(SalvorPlayer* api, double seconds) {
  Player* p = Self(api);
  if (!p || !p->format || (p->state != State::kPlaying && p->state != State::kPaused))
    return SALVOR_PLAYER_ERR_STATE;
  // Also turns NaN into zero, since a NaN comparison is false.
  if (!(seconds >= 0)) seconds = 0;
  // Seconds become AV_TIME_BASE units, e.g. 2.5 s gives 2500000.
  const int64_t target = static_cast<int64_t>(seconds * AV_TIME_BASE);
  // A timestamp seek is tried first, and a byte seek is used when it fails.
  if (av_seek_frame(p->format, -1, target, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(p->format, -1, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE) < 0)
    return SALVOR_PLAYER_ERR_FORMAT;
  // Flushing drops decoded data from before the seek, so the next fetch starts from the new place.
  if (p->video) avcodec_flush_buffers(p->video);
  if (p->audio) avcodec_flush_buffers(p->audio);
  p->demux_ended = false;
  // The position is set to the request until the next decoded timestamp replaces it.
  p->position = seconds;
  return SALVOR_PLAYER_OK;
}

int DoStop(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p) return SALVOR_PLAYER_ERR_STATE;
  p->Close();
  // kStopped is kept until the next successful open; fetch reports an error in this state.
  p->state = State::kStopped;
  return SALVOR_PLAYER_OK;
}

// After this call the handle and all frame pixels it returned are invalid.
void DoRelease(SalvorPlayer* api) {
  Player* p = Self(api);
  if (!p) return;
  p->Close();
  delete p;
}

// Converts the decoded picture into the player's ARGB buffer.
bool Convert(Player* p, SalvorFrame* out) {
  // Zero or negative sizes and pictures over 8192×8192 are refused before any buffer is sized.
  const AVFrame* f = p->frame;
  if (f->width <= 0 || f->height <= 0 || int64_t{f->width} * f->height > kMaxFramePixels)
    return false;
  p->scaler = sws_getCachedContext(p->scaler, f->width, f->height,
                                   static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                   AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!p->scaler) return false;
  // One 32-bit word per pixel, e.g. 1920×1080 gives 2073600 words with a stride of 7680 bytes.
  p->pixels.assign(static_cast<size_t>(f->width) * static_cast<size_t>(f->height), 0);
  uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(p->pixels.data()), nullptr, nullptr, nullptr};
  int strides[4] = {f->width * 4, 0, 0, 0};
  if (sws_scale(p->scaler, f->data, f->linesize, 0, f->height, planes, strides) != f->height)
    return false;
  out->width = static_cast<uint32_t>(f->width);
  out->height = static_cast<uint32_t>(f->height);
  out->pixels = p->pixels.data();
  const AVStream* stream = p->format->streams[p->video_stream];
  const double at = Seconds(stream, f->best_effort_timestamp);
  if (at >= 0) p->position = at;
  out->seconds = p->position;
  return true;
}

// Drains what the audio decoder holds, following its position.
void DrainAudio(Player* p) {
  // The audio frames are not kept; each one is only read for its timestamp and then unreferenced.
  while (avcodec_receive_frame(p->audio, p->frame) == 0) {
    const double at = Seconds(p->format->streams[p->audio_stream], p->frame->best_effort_timestamp);
    if (at >= 0 && p->video_stream < 0) p->position = at;
    av_frame_unref(p->frame);
  }
}

}  // namespace

// Must succeed before get hands out players; the host pointer is kept, not copied, and FFmpeg
// logging is silenced.
SALVOR_EXPORT int start(const SalvorPlayerHost* host) {
  if (!host || host->interface_version != SALVOR_PLAYER_INTERFACE) return SALVOR_PLAYER_ERR_STATE;
  g_host = host;
  av_log_set_level(AV_LOG_QUIET);
  return SALVOR_PLAYER_OK;
}

SALVOR_EXPORT SalvorPlayer* get(void) {
  if (!g_host) return nullptr;
  // Allocation failure yields null instead of an exception.
  Player* p = new (std::nothrow) Player;
  if (!p) return nullptr;
  p->api.self = p;
  p->api.set_output = DoSetOutput;
  p->api.initialize = DoInitialize;
  p->api.open = DoOpen;
  p->api.pause = DoPause;
  p->api.resume = DoResume;
  p->api.position = DoPosition;
  p->api.duration = DoDuration;
  p->api.seek = DoSeek;
  p->api.stop = DoStop;
  p->api.release = DoRelease;
  return &p->api;
}

// Each call returns at most one picture. It first asks the video decoder for a frame and feeds it
// one more packet only when the decoder needs input, for up to kPacketsPerFetch packets.
SALVOR_EXPORT int fetch(SalvorPlayer* api, SalvorFrame* out) {
  Player* p = Self(api);
  if (!p || !out) return SALVOR_FETCH_ERROR;
  // A paused player reports nothing yet instead of an error.
  if (p->state == State::kPaused) return SALVOR_FETCH_NONE;
  if (p->state != State::kPlaying) return SALVOR_FETCH_ERROR;
  for (int packets = 0; packets < kPacketsPerFetch; ++packets) {
    if (p->video) {
      const int got = avcodec_receive_frame(p->video, p->frame);
      if (got == 0) {
        const bool converted = Convert(p, out);
        av_frame_unref(p->frame);
        return converted ? SALVOR_FETCH_FRAME : SALVOR_FETCH_ERROR;
      }
      // The video decoder reaches EOF only after the null packet sent once demuxing has ended.
      if (got == AVERROR_EOF) return SALVOR_FETCH_END;
      if (got != AVERROR(EAGAIN)) return SALVOR_FETCH_ERROR;
    }
    if (p->demux_ended) {
      if (!p->video) return SALVOR_FETCH_END;
      continue;  // the flushed decoder gives its last pictures, then its end
    }
    // Any negative result is taken as the end of the demuxed data.
    const int read = av_read_frame(p->format, p->packet);
    if (read < 0) {
      p->demux_ended = true;
      // A null packet switches the video decoder into draining, so its remaining pictures come out
      // on later iterations.
      if (p->video) avcodec_send_packet(p->video, nullptr);
      // Audio-only media cannot drain further, so a host read failure is reported as an error,
      // while a clean end leads to SALVOR_FETCH_END on the next iteration.
      if (p->read_failed && !p->video) return SALVOR_FETCH_ERROR;
      continue;
    }
    if (p->packet->stream_index == p->video_stream && p->video) {
      avcodec_send_packet(p->video, p->packet);  // a damaged packet is skipped
    } else if (p->packet->stream_index == p->audio_stream && p->audio) {
      if (avcodec_send_packet(p->audio, p->packet) == 0) DrainAudio(p);
      // For audio-only media each audio packet ends the call, giving the caller a chance to read
      // the updated position.
      if (!p->video) {
        av_packet_unref(p->packet);
        return SALVOR_FETCH_NONE;
      }
    }
    av_packet_unref(p->packet);
  }
  return SALVOR_FETCH_NONE;
}

// Clears only the host pointer; players already handed out are not released here.
SALVOR_EXPORT void stop(void) {
  g_host = nullptr;
}

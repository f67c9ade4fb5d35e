/* The interface between the program and its media-player plugin, libsalvorplay.so. Plain C
 * so that the plugin and the program need not share a compiler or a C++ library.
 *
 * The plugin exports four functions, looked up by name:
 *   start(host)          once after loading; 0 when the plugin can work
 *   get()                a new player, or NULL
 *   fetch(player, frame) the next picture of a playing player
 *   stop()               once before unloading; every player must have been released
 *
 * A player never opens a file or a device itself: the program hands it a read callback
 * over the found file's extents, so every byte comes through the program's sector reader. */
#ifndef SALVOR_PLAYER_SALVORPLAY_H
#define SALVOR_PLAYER_SALVORPLAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SALVOR_PLAYER_INTERFACE 1

/* Results of the player's calls; errors 1..4 stand for the error indexes 0..3 of the
 * player window's texts (the data could not be read, no decoder for the format, not a
 * multimedia file, no playable stream). */
enum {
  SALVOR_PLAYER_OK = 0,
  SALVOR_PLAYER_ERR_READ = 1,
  SALVOR_PLAYER_ERR_CODEC = 2,
  SALVOR_PLAYER_ERR_FORMAT = 3,
  SALVOR_PLAYER_ERR_STREAM = 4,
  SALVOR_PLAYER_ERR_STATE = 5
};

/* What fetch answers besides a frame. */
enum {
  SALVOR_FETCH_FRAME = 1,
  SALVOR_FETCH_NONE = 0,
  SALVOR_FETCH_END = -1,
  SALVOR_FETCH_ERROR = -2
};

/* Reads up to `length` bytes at `offset` of the media; answers the count (0 at the end),
 * or -1 on a read failure. Called from the thread that calls the player. */
typedef int64_t (*SalvorMediaRead)(void* context, uint64_t offset, uint8_t* buffer,
                                   uint32_t length);

typedef struct SalvorMediaExtent {
  uint64_t start_sector;
  uint64_t sector_count;
} SalvorMediaExtent;

/* The media-open descriptor. */
typedef struct SalvorMediaOpen {
  uint32_t interface_version; /* SALVOR_PLAYER_INTERFACE */
  const char* file_name;      /* a name for messages only, never opened */
  uint32_t extent_count;      /* where the data lies on the device, for messages */
  const SalvorMediaExtent* extents;
  uint64_t size;        /* bytes of the media */
  SalvorMediaRead read; /* every byte comes through here */
  void* read_context;
} SalvorMediaOpen;

/* A decoded picture: width x height pixels, rows top down, each pixel 0xAARRGGBB. The
 * pixels belong to the player and stay valid until its next fetch, seek or release. */
typedef struct SalvorFrame {
  uint32_t width;
  uint32_t height;
  const uint32_t* pixels;
  double seconds; /* presentation time */
} SalvorFrame;

/* What the program offers the plugin. */
typedef struct SalvorPlayerHost {
  uint32_t interface_version;
  void* context;
  void (*log)(void* context, const char* text);
} SalvorPlayerHost;

/* Player operations, called in this order: set_output, initialize, open (playback
 * starts), then pause, resume, position, duration, seek; stop, release. */
typedef struct SalvorPlayer SalvorPlayer;
struct SalvorPlayer {
  void* self;
  int (*set_output)(SalvorPlayer* player, void* window);
  int (*initialize)(SalvorPlayer* player);
  int (*open)(SalvorPlayer* player, const SalvorMediaOpen* media);
  int (*pause)(SalvorPlayer* player);
  int (*resume)(SalvorPlayer* player);
  double (*position)(SalvorPlayer* player);
  double (*duration)(SalvorPlayer* player);
  int (*seek)(SalvorPlayer* player, double seconds);
  int (*stop)(SalvorPlayer* player);
  void (*release)(SalvorPlayer* player);
};

typedef int (*SalvorPlayStart)(const SalvorPlayerHost* host);
typedef SalvorPlayer* (*SalvorPlayGet)(void);
typedef int (*SalvorPlayFetch)(SalvorPlayer* player, SalvorFrame* frame);
typedef void (*SalvorPlayStop)(void);

#ifdef __cplusplus
}
#endif

#endif

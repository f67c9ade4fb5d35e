// Decoding a picture into the scaled copy a thumbnail or the preview pane shows. The engine
// only knows this interface; a front-end library implements it with an image library, so
// that the engine itself stays free of any toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "results/node_thumbnail.h"

namespace salvor::preview {

class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  // The picture in `data` scaled to fit within max_width x max_height (never enlarged),
  // keeping its proportions; nothing when the data is not a picture the decoder reads, is
  // damaged, or would need more memory than the decoder allows. Called from the preview
  // worker's thread; must not keep `data`.
  virtual std::optional<NodeThumbnail> Decode(std::span<const uint8_t> data, uint32_t max_width,
                                              uint32_t max_height) const = 0;
};

}  // namespace salvor::preview

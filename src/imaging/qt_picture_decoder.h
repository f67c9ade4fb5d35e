// Pictures through Qt's image readers (JPEG, PNG, BMP, GIF, TIFF, ...), for both front
// ends. The reader is told the size it should produce and how much memory it may take, so
// a huge or hostile picture is refused instead of exhausting memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "preview/picture_decoder.h"

namespace salvor::imaging {

class QtPictureDecoder final : public preview::PictureDecoder {
 public:
  // Memory one decode may take, in MiB (the full-size picture where the format cannot
  // decode scaled).
  static constexpr int kAllocationLimitMib = 128;

  std::optional<NodeThumbnail> Decode(std::span<const uint8_t> data, uint32_t max_width,
                                      uint32_t max_height) const override;
};

// The picture as a PNG file's bytes; empty when it holds no picture.
std::vector<uint8_t> EncodePng(const NodeThumbnail& picture);

}  // namespace salvor::imaging

namespace salvor::imaging {

// The picture scaled to fit within max_width x max_height, keeping its proportions (never
// enlarged); a copy when it already fits.
NodeThumbnail ScalePicture(const NodeThumbnail& picture, uint32_t max_width, uint32_t max_height);

}  // namespace salvor::imaging

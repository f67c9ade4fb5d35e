// What the picture list shows for a found file: a scaled picture, or the first words of a
// document. The preview worker makes it from the file's own data and hangs it on the node;
// the user interface only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace salvor {

struct NodeThumbnail {
  // A picture: width x height pixels, rows top down, each pixel 0xAARRGGBB. Empty for text.
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
  // A document: its extracted text, cut to what a thumbnail cell can show. Empty for pictures.
  std::u16string text;

  bool IsPicture() const {
    return width != 0 && height != 0 && pixels.size() == size_t{width} * height;
  }
};

}  // namespace salvor

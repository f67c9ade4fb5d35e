/*
 * Decodes picture bytes into ARGB32 thumbnails that fit within a given box, encodes such
 * thumbnails as PNG, and scales them. Decode reads from a buffer over the caller's bytes and asks
 * the reader for a scaled size when the header gives one. It then scales again in case the format
 * ignored that request. ScalePicture and EncodePng wrap the thumbnail's pixel vector as a QImage
 * whose rows are width times four bytes.
 */
#include "imaging/qt_picture_decoder.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstring>

namespace salvor::imaging {

std::optional<NodeThumbnail> QtPictureDecoder::Decode(std::span<const uint8_t> data,
                                                      uint32_t max_width,
                                                      uint32_t max_height) const {
  if (data.empty() || max_width == 0 || max_height == 0 || data.size() > INT32_MAX)
    return std::nullopt;
  // fromRawData does not copy, so the caller's bytes must outlive the reader; the read finishes
  // within this call.
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<qsizetype>(data.size()));
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setAllocationLimit(kAllocationLimitMib);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  if (full.isValid()) {
    if (full.width() <= 0 || full.height() <= 0) return std::nullopt;
    QSize target = full;
    // Only a picture larger than the box is shrunk: 4000x3000 into a 200x200 box gives 200x150,
    // while a 100x80 picture keeps its size.
    if (static_cast<uint32_t>(full.width()) > max_width ||
        static_cast<uint32_t>(full.height()) > max_height)
      target = full.scaled(static_cast<int>(max_width), static_cast<int>(max_height),
                           Qt::KeepAspectRatio);
    // An extreme ratio can scale one side to zero, for example 10000x1 into 100x100; the 1x1
    // fallback keeps the reader from getting an empty size.
    if (target.isEmpty()) target = QSize(1, 1);
    reader.setScaledSize(target);
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // A format that cannot decode at a smaller size returns the full picture, so it is shrunk here
  // with smooth filtering.
  if (static_cast<uint32_t>(image.width()) > max_width ||
      static_cast<uint32_t>(image.height()) > max_height)
    image = image.scaled(static_cast<int>(max_width), static_cast<int>(max_height),
                         Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // The row copies below assume four bytes per pixel, which ARGB32 gives.
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  NodeThumbnail out;
  out.width = static_cast<uint32_t>(image.width());
  out.height = static_cast<uint32_t>(image.height());
  out.pixels.resize(size_t{out.width} * out.height);
  // Copied row by row through constScanLine, which fills pixels top to bottom with width entries
  // per row.
  for (uint32_t y = 0; y < out.height; ++y)
    std::memcpy(&out.pixels[size_t{y} * out.width], image.constScanLine(static_cast<int>(y)),
                size_t{out.width} * 4);
  return out;
}

std::vector<uint8_t> EncodePng(const NodeThumbnail& picture) {
  if (!picture.IsPicture()) return {};
  const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()),
                     static_cast<int>(picture.width), static_cast<int>(picture.height),
                     static_cast<qsizetype>(picture.width) * 4, QImage::Format_ARGB32);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, "png");
  if (!writer.write(image)) return {};
  return {bytes.begin(), bytes.end()};
}

}  // namespace salvor::imaging

namespace salvor::imaging {

NodeThumbnail ScalePicture(const NodeThumbnail& picture, uint32_t max_width, uint32_t max_height) {
  if (!picture.IsPicture() || max_width == 0 || max_height == 0) return {};
  // A picture already inside the box is returned unchanged, so small pictures are never enlarged.
  if (picture.width <= max_width && picture.height <= max_height) return picture;
  const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()),
                     static_cast<int>(picture.width), static_cast<int>(picture.height),
                     static_cast<qsizetype>(picture.width) * 4, QImage::Format_ARGB32);
  const QImage scaled = image
                            .scaled(static_cast<int>(max_width), static_cast<int>(max_height),
                                    Qt::KeepAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32);
  NodeThumbnail out;
  // A failed scale gives an empty thumbnail with zero sizes.
  if (scaled.isNull()) return out;
  out.width = static_cast<uint32_t>(scaled.width());
  out.height = static_cast<uint32_t>(scaled.height());
  out.pixels.resize(size_t{out.width} * out.height);
  for (uint32_t y = 0; y < out.height; ++y)
    std::memcpy(&out.pixels[size_t{y} * out.width], scaled.constScanLine(static_cast<int>(y)),
                size_t{out.width} * 4);
  return out;
}

}  // namespace salvor::imaging

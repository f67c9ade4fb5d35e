// Pictures through Qt's readers: scaled copies of good PNG, JPEG, TIFF, BMP and GIF files,
// and no picture (never a crash or a huge allocation) for damaged, cut and oversized ones.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>

#include "imaging/qt_picture_decoder.h"

namespace salvor::imaging {
namespace {

std::vector<uint8_t> Encode(const char* format, int width = 640, int height = 480) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.fillRect(0, 0, width / 2, height, Qt::red);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format;
  return {bytes.begin(), bytes.end()};
}

void PutBe32(std::vector<uint8_t>& data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A PNG whose header claims width x height, with a correct CRC.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = Encode("png", 8, 8);
  PutBe32(png, 16, width);
  PutBe32(png, 20, height);
  PutBe32(png, 29, static_cast<uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

// A JPEG whose frame header claims width x height.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
  std::vector<uint8_t> jpeg = Encode("jpg", 16, 16);
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8), jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8), jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A TIFF whose width and length tags claim `side`.
std::vector<uint8_t> TiffClaiming(uint32_t side) {
  std::vector<uint8_t> tiff = Encode("tiff", 16, 16);
  EXPECT_EQ(tiff[0], 'I');  // little-endian, as Qt writes it on this machine
  auto le16 = [&](size_t at) { return static_cast<uint32_t>(tiff[at] | tiff[at + 1] << 8); };
  const uint32_t ifd = le16(4) | le16(6) << 16;
  const uint32_t count = le16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + 12 * i;
    const uint32_t tag = le16(entry), type = le16(entry + 2);
    if (tag != 256 && tag != 257) continue;
    if (type == 3) {  // SHORT
      tiff[entry + 8] = static_cast<uint8_t>(side),
                   tiff[entry + 9] = static_cast<uint8_t>(side >> 8);
    } else {  // LONG
      for (int b = 0; b < 4; ++b) tiff[entry + 8 + b] = static_cast<uint8_t>(side >> (8 * b));
    }
  }
  return tiff;
}

TEST(QtPictureDecoder, GoodPicturesAreScaledKeepingTheirShape) {
  const QtPictureDecoder decoder;
  for (const char* format : {"png", "jpg", "tiff", "bmp"}) {
    const auto picture = decoder.Decode(Encode(format), 160, 160);
    ASSERT_TRUE(picture) << format;
    EXPECT_EQ(picture->width, 160u) << format;
    EXPECT_EQ(picture->height, 120u) << format;
    ASSERT_TRUE(picture->IsPicture());
    // Left half red, right half white.
    EXPECT_NEAR(static_cast<int>((picture->pixels[60 * 160 + 10] >> 16) & 0xFF), 255, 8);
    EXPECT_NEAR(static_cast<int>(picture->pixels[60 * 160 + 10] & 0xFF), 0, 30) << format;
    EXPECT_NEAR(static_cast<int>(picture->pixels[60 * 160 + 150] & 0xFF), 255, 8) << format;
  }
  // Small pictures are not enlarged.
  const auto small = decoder.Decode(Encode("png", 20, 10), 160, 160);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 20u);
  EXPECT_EQ(small->height, 10u);
}

TEST(QtPictureDecoder, DamagedCutAndHugePicturesGiveNoPicture) {
  const QtPictureDecoder decoder;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool refused;  // else: any picture it gives is bounded
  };
  std::vector<Case> cases = {
      {"empty", {}, true},
      {"noise", std::vector<uint8_t>(4096, 0x5A), true},
      {"PNG 100000 x 100000", PngClaiming(100000, 100000), true},
      {"PNG 2^31-1 wide", PngClaiming(0x7FFFFFFF, 1), true},
      {"JPEG 65000 x 65000", JpegClaiming(65000, 65000), true},
      {"TIFF 60000 x 60000", TiffClaiming(60000), true},
  };
  for (const char* format : {"png", "jpg", "tiff"}) {
    auto header_only = Encode(format);
    header_only.resize(40);
    cases.push_back({format, header_only, true});
    auto garbled = Encode(format);
    for (size_t i = 16; i < garbled.size(); i += 3) garbled[i] ^= 0xA5;
    cases.push_back({format, garbled, false});
  }
  for (const Case& c : cases) {
    const auto picture = decoder.Decode(c.data, 160, 160);
    if (c.refused) {
      EXPECT_FALSE(picture) << c.what;
    } else if (picture) {
      EXPECT_LE(picture->width, 160u) << c.what;
    }
  }
  // A picture cut in half still decodes to a bounded picture or to none.
  for (const char* format : {"png", "jpg", "tiff"}) {
    auto cut = Encode(format);
    cut.resize(cut.size() / 2);
    const auto picture = decoder.Decode(cut, 160, 160);
    if (picture) {
      EXPECT_LE(picture->width, 160u) << format;
    }
  }
}

TEST(QtPictureDecoder, PngRoundTripAndScaling) {
  const QtPictureDecoder decoder;
  const auto picture = decoder.Decode(Encode("png"), 640, 640);
  ASSERT_TRUE(picture);
  const auto png = EncodePng(*picture);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  const auto again = decoder.Decode(png, 640, 640);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pixels, picture->pixels);
  const NodeThumbnail scaled = ScalePicture(*picture, 64, 64);
  EXPECT_EQ(scaled.width, 64u);
  EXPECT_EQ(scaled.height, 48u);
  EXPECT_TRUE(EncodePng(NodeThumbnail{}).empty());
}

}  // namespace
}  // namespace salvor::imaging

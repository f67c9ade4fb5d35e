// Reading the image file directories (IFDs) of TIFF data, shared by the JPEG rule (the
// EXIF block of an APP1 segment) and the TIFF and camera-RAW rule (the file itself).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace salvor::size_rules {

// The texts a photo can be named by.
struct PhotoTexts {
  std::u16string make;
  std::u16string model;
  std::u16string date;
};

// Reads the first IFD of the TIFF data `tiff` (from its 8-byte header to the end of the
// EXIF block) and the EXIF IFD it points to: make, model or software, and the date.
void ReadExifTexts(std::span<const uint8_t> tiff, PhotoTexts& texts);

// Walks every IFD of the TIFF file at the start of `file` (its chain, sub-IFDs and EXIF
// IFD) and answers the greatest end of any table, value, strip or tile they name. Offsets
// reaching past `file` end the entries of their IFD; IFDs that repeat are walked once.
uint64_t WalkTiffIfds(std::span<const uint8_t> file, PhotoTexts& texts);

}  // namespace salvor::size_rules

#include "device/part_info.h"

namespace salvor {

std::u16string FsNameOf(uint32_t fs_type) {
  switch (fs_type) {
    case kFsExfat:
    case kFsRebuiltExfat:
      return u"exFAT";
    case kFsFat16:
      return u"FAT16";
    case kFsFat32:
    case kFsRebuiltFat32:
      return u"FAT32";
    case kFsNtfs:
      return u"NTFS";
    default:
      return u"";
  }
}

}  // namespace salvor

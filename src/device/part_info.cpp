/*
 * Gives each file-system code its shown name, with rebuilt codes sharing their base system's name,
 * and prints both enums as their stored numbers.
 */
#include "device/part_info.h"

#include <ostream>

namespace salvor {

std::u16string FsNameOf(FsType fs_type) {
  switch (fs_type) {
    case FsType::Exfat:
    case FsType::RebuiltExfat:
      return u"exFAT";
    case FsType::Fat16:
      return u"FAT16";
    case FsType::Fat32:
    case FsType::RebuiltFat32:
      return u"FAT32";
    case FsType::Ntfs:
      return u"NTFS";
    // Any other code, None included, gets the empty name.
    default:
      return u"";
  }
}

std::ostream& operator<<(std::ostream& out, FsType type) {
  return out << CodeOf(type);
}

std::ostream& operator<<(std::ostream& out, PartKind kind) {
  return out << CodeOf(kind);
}

}  // namespace salvor

// Sector classification: which disk structure a 512-byte sector is, and what the scan
// keeps of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "device/part_info.h"
#include "scan/pipeline.h"
#include "scan/structure_hits.h"

namespace salvor {

// Whether sectors that look like FAT directory entries are classified (code 229); decided
// per scan from its device.
bool WantsFatDirClassification(const PartInfo& device);

// The structure code (221..232) of a sector found at `lba`, or 234; `fat_dirs`: whether
// FAT directory sectors are classified.
uint8_t ClassifySector(std::span<const uint8_t, 512> sector, uint64_t lba, bool fat_dirs);

// The text shown for a structure code ("***" for codes without a name).
std::u16string StructureName(uint32_t code);

// The structure stage of the scan: classifies each sector, keeps a hit per structure with
// what later processing needs, and counts them.
std::shared_ptr<SectorHandler> MakeStructureHandler();

// The first sector of a FAT32 allocation table (code 228) with the length of that table,
// for the signature stage until the signature matcher takes it over.
std::shared_ptr<SectorHandler> MakeFatTableHandler();

}  // namespace salvor

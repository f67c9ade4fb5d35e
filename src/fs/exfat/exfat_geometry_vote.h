// Where a lost exFAT volume lay: its cluster size from the sizes of the subdirectories that
// found directory runs name, and its cluster heap from files those runs name that the
// signature search also found, with exactly the same size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fs/exfat/exfat_dir_run.h"

namespace salvor {

// A file found by its signature whose size is known (a carved hit with a size).
struct ExfatFoundFile {
  uint8_t type_code = 0;
  uint64_t lba = 0;
  uint32_t size = 0;  // low 32 bits, as the probes keep them
};

// One vote: summary `Summary` puts cluster 0 at sector `Origin`.
struct ExfatGeometryVote {
  uint32_t summary = 0;
  uint64_t origin = 0;
  uint32_t votes = 0;

  bool operator==(const ExfatGeometryVote&) const = default;
};

// Consecutive summaries whose smallest subdirectories share one size.
struct ExfatDirSizeGroup {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t spc = 0;  // sectors per cluster
  uint32_t dirs = 0;

  bool operator==(const ExfatDirSizeGroup&) const = default;
};

// Summaries First..Last belong to a volume whose cluster 2 starts at heap_start.
struct ExfatHeapRange {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t spc = 0;
  uint64_t heap_start = 0;

  bool operator==(const ExfatHeapRange&) const = default;
};

struct ExfatDominantSize {
  uint32_t size = 0;
  bool decisive = false;  // ten or more directories counted
};

// The directory size met most from summary `from` on: the first size counted ten times
// (decisive), else the size with the largest count, first on ties; nullopt when no summary
// names a subdirectory.
std::optional<ExfatDominantSize> DominantDirSize(std::span<const ExfatDirSummary> runs,
                                                 size_t from);

// The stretches of summaries by smallest subdirectory size; a new stretch starts only
// where its size is decisive from there on. Empty when no summary names a subdirectory.
std::vector<ExfatDirSizeGroup> GroupByDirSize(std::span<const ExfatDirSummary> runs);

// Votes of one group (`runs` is the group's sub-list): file probes against found files of
// the same type and size, or, when these give nothing, subdirectory probes against the
// entry-set runs in a window of eight after each run. Ordered by (summary, origin).
std::vector<ExfatGeometryVote> CollectGeometryVotes(std::span<const ExfatDirSummary> runs,
                                                    uint32_t spc,
                                                    std::span<const ExfatFoundFile> files);

// The ranges of `n` summaries that the votes support; summary indices are those of the
// votes. Empty without votes, summaries or cluster size.
std::vector<ExfatHeapRange> ResolveVotes(std::span<const ExfatGeometryVote> votes, uint32_t n,
                                         uint32_t spc);

// Makes the ranges cover all summaries: the gap between two ranges goes to the earlier one,
// and those of its runs that lie past the later range's heap start to the later one too.
// Ranges left empty are dropped.
void AdjustGeometryRanges(std::vector<ExfatHeapRange>& ranges,
                          std::span<const ExfatDirSummary> runs);

// All of it: groups, votes per group, ranges over the whole list. Empty when no volume can
// be placed (no subdirectory sizes, no found files, no votes).
std::vector<ExfatHeapRange> InferExfatGeometry(std::span<const ExfatDirSummary> runs,
                                               std::span<const ExfatFoundFile> files);

}  // namespace salvor

// The project-memory block of an instruction file: reading its entry lines
// back, merging confirmed candidates without duplicates, and rendering it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "distill/memory.h"

namespace deck::distill {

struct Entry {
  std::string Kind;
  std::string Text;
  std::string Date;  // YYYY-MM-DD
  bool operator==(const Entry&) const = default;
};
nlohmann::ordered_json EntryToJSON(const Entry& e);

inline constexpr std::string_view kMemoryBlockID = "memory";
inline constexpr std::string_view kMemoryStart = "<!-- kavra-deck:memory:start -->";
inline constexpr std::string_view kMemoryEnd = "<!-- kavra-deck:memory:end -->";
// What every block marker begins with; no entry may carry it.
inline constexpr std::string_view kMarkerPrefix = "<!-- kavra-deck:";

std::vector<Entry> ParseBlock(std::string_view text);
// The existing entries followed by the selected candidates not yet present,
// and how many were added. A text holding a block marker is never taken.
std::pair<std::vector<Entry>, int> Merge(const std::vector<Entry>& existing, const std::vector<Candidate>& candidates,
                                         std::string_view date);
std::string RenderBlock(const std::vector<Entry>& entries);

std::string KindLabel(std::string_view kind);

}  // namespace deck::distill

// Measuring the resolved locations: a timed parallel walk of each, the
// disks they lie on, totals per category and the advice, as one report the
// page shows and the clean-up builds on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "diskkeeper/catalog.h"

namespace deck::diskkeeper {

using ProgressFunc = std::function<void(int done, int total, const std::string& id)>;

struct Options {
  int MaxDepth = 0;                          // 12 when zero or less
  std::chrono::milliseconds PerLocation{0};  // 20 s
  std::chrono::milliseconds Total{0};        // 60 s
  int Concurrency = 0;                       // 4
  int TranscriptDays = 0;                    // replaces the transcripts' age when 1 or more
  std::function<Time()> Now;                 // the scan hooks' clock
  ProgressFunc Progress;

  Options withDefaults() const;
};

struct LocationResult {
  std::string ID;
  diskkeeper::Category Category;
  std::string Tool;
  std::string Name;
  std::string NameEn;
  std::string Description;
  std::string DescriptionEn;
  std::string Path;
  diskkeeper::Safety Safety;
  diskkeeper::AgeRule AgeRule;
  bool IsFile = false;
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::optional<Time> Newest;
  std::optional<Time> Oldest;
  int64_t OldBytes = 0;
  int64_t OldFiles = 0;
  int AgeDays = 0;
  bool Partial = false;
  int Unreadable = 0;
  std::string DiskRoot;
  std::string Err;
};

struct Disk {
  std::string Root;
  int64_t Total = 0;
  int64_t Free = 0;
  bool System = false;
  std::vector<std::string> LocationIDs;
  std::string Err;
};

struct CategoryTotal {
  diskkeeper::Category Category;
  int64_t Bytes = 0;
  int64_t Reclaimable = 0;
  int Locations = 0;
};

struct Advice {
  std::string Kind;
  std::string Severity;
  std::string Title;
  std::string Detail;
  int64_t Bytes = 0;
  std::vector<std::string> LocationIDs;
  std::string Root;
  int64_t Free = 0;
  bool Preselect = false;
};

struct Report {
  Time ScannedAt;
  int64_t DurationMs = 0;
  std::string Platform;
  bool CanClean = false;
  bool Partial = false;
  int TranscriptDays = 90;
  std::vector<LocationResult> Locations;
  std::vector<Disk> Disks;
  std::vector<CategoryTotal> Categories;
  std::vector<diskkeeper::Advice> Advice;
  int Checked = 0;
};

void to_json(nlohmann::ordered_json& j, const AgeRule& r);
void to_json(nlohmann::ordered_json& j, const LocationResult& r);
void to_json(nlohmann::ordered_json& j, const Disk& d);
void to_json(nlohmann::ordered_json& j, const CategoryTotal& c);
void to_json(nlohmann::ordered_json& j, const Advice& a);
void to_json(nlohmann::ordered_json& j, const Report& r);

// Measures every location; fails only when ctx ends ("diskkeeper-failed").
Result<Report> Scan(const Context& ctx, const std::vector<Location>& locs, Options opts);

// One entry of a folder, described without following links.
struct WalkEntry {
  enum class Type { kFile, kDir, kLink, kOther };
  std::string name;
  Type type = Type::kOther;
  int64_t size = 0;
  Time mtime;
};

// The walker's running totals.
struct walkStats {
  int64_t Bytes = 0;
  int64_t Files = 0;
  int64_t OldBytes = 0;
  int64_t OldFiles = 0;
  std::optional<Time> Newest;
  std::optional<Time> Oldest;
  bool Partial = false;
  int Unreadable = 0;

  void add(const WalkEntry& file, bool reclaimable);
};

struct walkSettings {
  AgeRule Rule;
  Time Cutoff;
  int MaxDepth = 12;
  std::vector<std::string> Excluded;
};

// Called for every file counted: its full path, details and whether it may be cleaned.
using WalkFunc = std::function<void(const std::string& path, const WalkEntry& file, bool reclaimable)>;

struct walkOutcome {
  walkStats Stats;
  std::optional<deck::Error> Err;  // the root folder itself could not be listed
};
walkOutcome walk(const Context& ctx, const std::string& root, const WalkFunc& fn, const walkSettings& s);

std::pair<LocationResult, bool> scanOne(const Context& ctx, const Location& loc, const std::vector<Location>& all,
                                        const Options& opts, Time start);
bool fileReclaimable(const AgeRule& rule, Time cutoff, const std::string& name, Time mtime);
bool extMatch(const std::string& name, const std::vector<std::string>& exts);
// The other locations that lie strictly inside path.
std::vector<std::string> nestedRoots(const std::string& path, const std::vector<Location>& all);
bool isExcluded(const std::string& path, const std::vector<std::string>& excluded);
// The mount point of the file system that holds path.
std::string diskRootOf(const std::string& path);
std::string resolvedDiskRoot(const std::string& path);
std::vector<Disk> collectDisks(const std::vector<LocationResult>& results);

struct DiskSpace {
  int64_t Total = 0;
  int64_t Free = 0;
};
Result<DiskSpace> platformDiskSpace(const std::string& root);
// The file system that holds the home folder.
std::string platformSystemDrive();

// The outside world of a scan, replaceable in tests.
struct ScanHooks {
  std::function<Result<DiskSpace>(const std::string&)> diskSpace;
  std::function<std::string()> systemDrive;
  std::function<Time()> now;
  // The time-limited context a scan and each location's walk run under.
  std::function<Context(const Context&, std::chrono::milliseconds)> withTimeLimit;
  std::function<Result<std::string>()> mountInfo;
  std::function<Result<std::vector<WalkEntry>>(const std::string&)> listDir;
};
ScanHooks& scanHooks();
ScanHooks defaultScanHooks();

}  // namespace deck::diskkeeper

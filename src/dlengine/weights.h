// Model-weight downloads: a list of direct links becomes a reviewed plan
// (links checked, moved onto mirrors by prefix rules, safe file names, the
// save folder, each file's size asked of its server, the free space of the
// target volume tested with a reserve), then engine tasks started all or
// nothing, their progress rows and the import steps of a finished file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "dlengine/client/client.h"
#include "localmodel/localmodel.h"

namespace deck::dlengine {

inline constexpr int kMaxWeightsLinks = 20;
inline constexpr int kMaxRewriteRules = 20;
inline constexpr int64_t kMinReserveBytes = int64_t{1} << 30;
inline constexpr int64_t kSpaceCap = int64_t{1} << 62;

struct RewriteRule {
  std::string From, To;
  bool operator==(const RewriteRule&) const = default;
};

struct WeightsRequest {
  std::string RuntimeID;
  std::vector<std::string> URLs;
  std::string SHA256;
  std::string SaveDir;
  std::vector<RewriteRule> Rewrites;
};

struct WeightsItem {
  std::string URL, OriginalURL;
  bool Rewritten = false;
  std::string FileName;
  int64_t SizeBytes = -1;
  bool Exists = false;
};

struct WeightsPlan {
  std::string PlanID, RuntimeID, SaveDir;
  std::vector<WeightsItem> Items;
  std::string Checksum;
  int64_t TotalBytes = 0;
  bool SizeKnown = false;
  int64_t FreeBytes = 0, VolumeBytes = 0, ReserveBytes = 0, ShortBytes = 0;
  bool DiskOK = false, DiskChecked = false;
  std::vector<std::string> Warnings;
  std::string ExpiresAt;
};

// The outside effects of planning and starting; a missing function skips its
// step (a missing SizeProbe falls back to HTTPSizeProbe).
struct WeightsDeps {
  std::function<Result<int64_t>(const Context&, const std::string&)> SizeProbe;
  std::function<Result<std::pair<int64_t, int64_t>>(const std::string&)> FreeSpace;  // (free, volume)
  std::function<Result<std::string>()> HomeFolder;
  std::function<bool(const std::string&)> PathExists;
};
WeightsDeps DefaultWeightsDeps();

Result<std::string> NormalizeSHA256(std::string_view text);
// Plain English reasons; the callers put them into the user's message.
Result<URL> parseHTTPURL(std::string_view text);
Result<std::vector<std::string>> ValidateWeightsURLs(const std::vector<std::string>& links);
Result<std::vector<RewriteRule>> ValidateRewriteRules(const std::vector<RewriteRule>& rules);
std::string tailAfterHost(std::string_view text);
// The rest of the link's tail after the prefix's, or none when it does not match.
std::optional<std::string> matchPrefix(std::string_view link, std::string_view prefix);
std::pair<std::string, bool> RewriteURL(const std::string& link, const std::vector<RewriteRule>& rules);
std::string FileNameFromURL(std::string_view link);
// The name unchanged, or "" when it cannot be a file name everywhere.
std::string safeFileName(std::string_view name);
Result<std::string> ResolveSaveDir(std::string_view folder, std::string_view home, std::string_view runtime);
// (free to this user, volume size) of the nearest existing folder at or above folder.
Result<std::pair<int64_t, int64_t>> NearestVolumeSpace(const std::string& folder);
Result<std::pair<int64_t, int64_t>> volumeSpace(const std::string& folder);
int64_t sizeFromContentRange(std::string_view header);
// HEAD, then a one-byte range GET; -1 when no size was learned.
Result<int64_t> HTTPSizeProbe(const Context& ctx, const std::string& link);
std::vector<int64_t> probeAll(const Context& ctx,
                              const std::function<Result<int64_t>(const Context&, const std::string&)>& probe,
                              const std::vector<std::string>& links);

// The space test of a plan: reserve, need and how much is missing.
struct SpaceCheck {
  int64_t Reserve = 0, Need = 0, Short = 0;
  bool OK = true;
};
SpaceCheck checkSpace(int64_t total, int64_t freeBytes, int64_t volumeBytes);

Result<WeightsPlan> BuildWeightsPlan(const Context& ctx, const WeightsDeps& deps, std::string_view runtime,
                                     const std::vector<std::string>& links, std::string_view digest,
                                     std::string_view saveDir, const std::vector<RewriteRule>& rules);
std::string FormatBytes(int64_t n);

// Starts, progress and the import guide.

struct WeightsStartResult {
  std::string PlanID, RuntimeID, SaveDir;
  std::vector<std::string> TaskIDs;
};

struct WeightsProgress {
  std::string TaskID, State, FileName;
  int64_t DownloadedBytes = 0, TotalBytes = 0;
  std::string Error;
};

struct ImportGuide {
  std::string TaskID, RuntimeID, FileName, Path, Text;
  std::vector<localmodel::ImportStep> Steps;
};

// What starting needs of the engine; the engine manager meets it.
class WeightsEngine {
 public:
  virtual ~WeightsEngine() = default;
  virtual Result<void> CancelTask(const Context& ctx, const std::string& taskId) = 0;
  virtual Result<std::string> CreateTask(const Context& ctx, const client::CreateTaskRequest& req) = 0;
};

Result<WeightsStartResult> StartWeights(const Context& ctx, const WeightsPlan* plan, WeightsEngine& engine,
                                        const WeightsDeps& deps);
std::string RedactLinks(std::string_view text);
WeightsProgress ProgressFromTask(const client::TaskDTO& task);
Result<ImportGuide> BuildImportGuide(const client::TaskDTO* task, std::string_view runtime,
                                     const std::function<bool(const std::string&)>& exists);

// The engine tasks created by weights starts, kept in a small JSON file.
class WeightsRegistry {
 public:
  explicit WeightsRegistry(std::string path) : path_(std::move(path)) {}
  Result<void> Add(const std::string& runtime, const std::vector<std::string>& taskIds);
  std::pair<std::string, bool> Lookup(const std::string& taskId);
  Result<void> Remove(const std::string& taskId);
  const std::string& Path() const { return path_; }

 private:
  struct weightsEntry {
    std::string TaskID, RuntimeID, CreatedAt;
  };
  std::vector<weightsEntry> readLocked();
  Result<void> writeLocked(const std::vector<weightsEntry>& entries);

  std::string path_;
  std::mutex mu_;
};
inline constexpr size_t kMaxWeightsEntries = 200;
// weights-tasks.json in the engine data folder, else a file in the system
// temporary folder.
std::string weightsRegistryPath();

void to_json(nlohmann::ordered_json& j, const RewriteRule& r);
void from_json(const nlohmann::ordered_json& j, RewriteRule& r);
void from_json(const nlohmann::ordered_json& j, WeightsRequest& r);
void to_json(nlohmann::ordered_json& j, const WeightsItem& i);
void to_json(nlohmann::ordered_json& j, const WeightsPlan& p);
void to_json(nlohmann::ordered_json& j, const WeightsStartResult& r);
void to_json(nlohmann::ordered_json& j, const WeightsProgress& p);
void to_json(nlohmann::ordered_json& j, const ImportGuide& g);

}  // namespace deck::dlengine

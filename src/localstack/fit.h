// Which built-in local model this machine can run, and how well: the few
// machine facts that matter (memory, the best graphics card, the disk that
// will hold the weights) read from the system profile, every catalogue model
// graded against them, and the engine and model to recommend. Pure
// computation over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "modelcatalog/localstack.h"
#include "sysprofile/profile.h"

namespace deck::localstack {

using modelcatalog::LocalModelSpec;
using modelcatalog::LocalRuntimeSpec;

struct Machine {
  std::string GOOS;
  std::string GOARCH;
  bool Known = false;  // the profile held a memory reading; nothing below is filled without one
  uint64_t RAMBytes = 0;
  uint64_t RAMFreeBytes = 0;  // 0: not known
  uint64_t VRAMBytes = 0;     // 0: no card
  std::string GPUName;
  std::string DiskRoot;
  uint64_t DiskFreeBytes = 0;
  uint64_t DiskTotalBytes = 0;
  bool DiskKnown = false;

  // "goos/goarch ram=..G vram=..G disk=..G", for logs.
  std::string String() const;
};

using FitLevel = std::string;
inline constexpr std::string_view FitGood = "good";
inline constexpr std::string_view FitTight = "tight";
inline constexpr std::string_view FitNo = "no";
// good 2, tight 1, anything else 0.
int fitRank(std::string_view level);

struct Fit {
  std::string ModelID;
  FitLevel Level;
  std::vector<std::string> Reasons;  // never empty
  bool OnGPU = false;
  int64_t NeedDiskBytes = 0;
  int64_t ShortDiskBytes = 0;
};

struct Choice {
  LocalModelSpec Model;
  localstack::Fit Fit;
};

struct Recommendation {
  bool OK = false;
  std::string Blocked;
  LocalRuntimeSpec Runtime;
  bool AutoInstall = false;
  std::optional<Choice> Model;
  std::vector<Choice> Alternatives;
};

Machine MachineFromProfile(const sysprofile::Profile* profile, std::string_view goos, std::string_view goarch);
int64_t DiskNeed(const Machine& m, const LocalModelSpec& spec);
Fit FitModel(const Machine& m, const LocalModelSpec& spec);
bool SupportsAutoInstall(const LocalRuntimeSpec& spec, std::string_view goos, std::string_view goarch);
Recommendation Recommend(const std::vector<LocalModelSpec>& models, const std::vector<LocalRuntimeSpec>& runtimes,
                         const Machine& m);

void to_json(nlohmann::ordered_json& j, const Machine& m);
void to_json(nlohmann::ordered_json& j, const Fit& f);
void to_json(nlohmann::ordered_json& j, const Choice& c);
void to_json(nlohmann::ordered_json& j, const Recommendation& r);

}  // namespace deck::localstack

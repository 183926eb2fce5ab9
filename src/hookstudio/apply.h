// Writing a pending plan: refused when unknown, older than 30 minutes or
// planned against content that has changed since; a verified backup first,
// the crash-safe write keeping the file's mode, then a read-back check.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "hookstudio/backups.h"
#include "hookstudio/plan.h"
#include "hookstudio/result.h"
#include "hookstudio/studio.h"

namespace deck::hookstudio {

inline constexpr std::chrono::minutes kPlanLifetime{30};

struct ApplyResult : CodedResult {
  std::string BackupID;
  std::string File;
  std::string Summary;
  std::string SummaryEn;
};
Json ToJson(const ApplyResult& r);

}  // namespace deck::hookstudio

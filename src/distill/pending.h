// Distillations a routine produced and the user has not confirmed yet: one
// JSON file per record in a folder, the newest 50 kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "distill/memory.h"

namespace deck::distill {

struct Pending {
  std::string ID;
  std::string RoutineID;
  std::string Cwd;
  std::string Target;
  int Days = 0;
  std::vector<Candidate> Candidates;
  Time CreatedAt;
  double CostUSD = 0;
  std::vector<Source> Sources;
};
nlohmann::ordered_json PendingToJSON(const Pending& p);

struct PendingSummary {
  std::string ID;
  std::string RoutineID;
  std::string Cwd;
  std::string Target;
  int Days = 0;
  int Count = 0;
  KindCounts Counts;
  std::vector<std::string> Preview;
  std::string File;
  Time CreatedAt;
  double CostUSD = 0;
};
nlohmann::ordered_json PendingSummaryToJSON(const PendingSummary& s);
PendingSummary Summarize(const Pending& p);

inline constexpr int kKeepPending = 50;
// The text of the store's not-found error.
const Error& ErrPendingNotFound();

struct PendingStore {
  std::string Dir;

  deck::Result<void> Save(Pending p) const;
  deck::Result<Pending> Get(std::string_view id) const;
  deck::Result<void> Dismiss(std::string_view id) const;
  std::vector<PendingSummary> List() const;

  std::string path(std::string_view id) const;
  std::vector<Pending> loadAll() const;
  void prune(int n) const;
};

}  // namespace deck::distill

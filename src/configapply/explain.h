// Plain-language explanations of a failed apply, with next steps the
// front-end offers as buttons.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "configapply/plan.h"

namespace deck::configapply {

struct Explanation {
  std::string WhatHappened;
  std::string WhatExpected;
  std::vector<NextStep> NextSteps;
};

class Explainer {
 public:
  virtual ~Explainer() = default;
  // `plan` may be null.
  virtual Explanation Explain(const Error& err, const ChangePlan* plan) const = 0;
  virtual bool Match(const Error& err) const = 0;
};

class DiskFullExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};
class PermissionDeniedExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};
class FileLockedExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};
class FileNotFoundExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};
class PathTooLongExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};
class GenericExplainer final : public Explainer {
 public:
  Explanation Explain(const Error& err, const ChangePlan* plan) const override;
  bool Match(const Error& err) const override;
};

using ExplainerList = std::vector<std::shared_ptr<const Explainer>>;

// Disk full, permission denied, file locked, file not found, path too long, generic.
ExplainerList DefaultExplainers();

// The first matching explainer's answer; empty for no error; an empty list
// means the default six.
Explanation Explain(const ExplainerList& explainers, const Error* err, const ChangePlan* plan);

// Where the "open_long_paths_doc" and "open_issue" steps lead.
inline constexpr std::string_view kLongPathsDocURL =
    "https://learn.microsoft.com/windows/win32/fileio/maximum-file-path-limitation";
inline constexpr std::string_view kNewIssueURL = "https://github.com/kavra-deck/kavra-deck/issues/new";

}  // namespace deck::configapply

// What the starter pack builder knows of the machine: every member of Env is
// a function with a default, so the owner (and tests) can replace any of
// them. Also the per-tool helpers that pick the target tool and find its
// files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "starterpack/catalog.h"
#include "toolreg/catalog.h"

namespace deck::starterpack {

struct NodeRuntime {
  bool Available = false;
  std::string NpxPath;  // empty: plain "npx" from the search path
};

// Files of one fetched sub-folder: relative path ("/" separators) to content.
using FileMap = std::map<std::string, std::string>;
// Keyed by the sub-folder exactly as the caller wrote it.
using FetchResult = std::map<std::string, FileMap>;

class SkillFetcher {
 public:
  virtual ~SkillFetcher() = default;
  virtual Result<FetchResult> Fetch(const Context& ctx, const std::string& repo,
                                    const std::vector<std::string>& subdirs) const = 0;
};

// A fetcher that can also fetch a pinned commit (an empty commit is the default branch head).
class SkillFetcherAt : public SkillFetcher {
 public:
  virtual Result<FetchResult> FetchAt(const Context& ctx, const std::string& repo, const std::string& commit,
                                      const std::vector<std::string>& subdirs) const = 0;
};

struct GuardCmd {
  std::string Exe;
  std::vector<std::string> Args;
};

struct Env {
  std::string GOOS;
  std::optional<std::string> Home;  // unset: the user's home folder (empty when unknown)
  std::function<Result<std::string>(const std::string& tool)> ToolConfigPath;
  std::function<bool(const std::string& tool)> Installed;
  std::function<std::optional<std::string>(const std::string& tool)> UserMCPFile;
  std::function<NodeRuntime()> Node;
  std::function<Result<GuardCmd>()> GuardCommand;
  std::shared_ptr<const SkillFetcher> Fetcher;  // none: official skills are skipped
};

// Every unset member filled; set members kept.
Env withDefaults(Env env);

// The pack profile of a tool (trimmed, lower-cased id).
std::optional<toolreg::PackCaps> profileFor(std::string_view tool);
// The tool to build for: empty when none is usable; an error for a requested
// tool the pack does not list (exact comparison) or that has no profile.
Result<std::string> chooseTool(const std::string& requested, const StarterPack& pack, const Env& env);
// The tool's global JSON file in the home folder (Claude Code: .claude.json,
// in $CLAUDE_CONFIG_DIR when that names a folder).
std::optional<std::string> userScopeMCPFile(std::string_view home, std::string_view tool);
// The tool's user skills folder.
std::optional<std::string> skillsDir(std::string_view home, std::string_view tool);
// npx from PATH, else the program's portable Node.
NodeRuntime defaultNode();

}  // namespace deck::starterpack

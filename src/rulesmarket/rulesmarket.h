// The rules market: ready-made instruction texts for the coding tools (ten
// carried in the program, more from a manifest at an address the caller
// gives, cached in `rulesmarket/cache.json` of the data folder), converted
// between the tools' instruction-file formats and written into a project's
// file as a journalled change plan.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "configapply/plan.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::rulesmarket {

// An instruction-file format: one of the five below, or whatever a remote
// manifest names.
using Format = std::string;
inline constexpr std::string_view kQuarnMD = "quarn_md";
inline constexpr std::string_view kAgentsMD = "agents_md";
inline constexpr std::string_view kClaudeMD = "claude_md";
inline constexpr std::string_view kCursorRules = "cursorrules";
inline constexpr std::string_view kWindsurfRules = "windsurf_rules";

struct RuleTemplate {
  std::string ID;
  std::string Name;
  std::string Category;   // "framework" or "language" in the built-in set
  std::string Framework;
  std::string Description;
  std::string Format;    // the format the content is written in
  std::string SourceURL;  // empty in the built-in set
  std::string Content;    // Markdown
  std::string ETag;       // as a remote manifest gave it
  Time FetchedAt;         // as a remote manifest gave it; zero otherwise
};

// id, name, category, framework, description, format, source_url, content,
// etag (left out when empty), fetched_at (always, the zero time when unset).
void to_json(nlohmann::ordered_json& j, const RuleTemplate& t);
void from_json(const nlohmann::ordered_json& j, RuleTemplate& t);

struct WriteResult {
  std::string Path;      // the file written or left alone
  bool Appended = false;  // added below what the file held
  bool Skipped = false;   // the text was already there: nothing written
};

// The carried templates as the JSON array the listing decodes.
std::string_view BuiltinManifest();

// The content turned from one format into another: unchanged when the two
// are the same; otherwise line feeds only, the source's own heading dropped
// and the target's put in its place.
Result<std::string> Convert(std::string_view content, std::string_view from, std::string_view to);
// QUARN.md, AGENTS.md, CLAUDE.md, .windsurfrules; .cursorrules for the rest.
std::string TargetFileName(std::string_view format);
// The content without the heading the format's file begins with, and without
// the line feeds after it.
std::string stripLeadingHeading(std::string_view content, std::string_view format);

class Market {
 public:
  struct Options {
    std::string dataDir;  // default: the program's data folder
    std::shared_ptr<platform::http::Transport> transport;  // default: the process-wide one
    std::chrono::milliseconds timeout{15'000};
    const Clock* clock = nullptr;  // default: the system clock
    // Runs a change plan; default: a transaction of the configuration engine.
    std::function<Result<configapply::ApplyResult>(const configapply::ChangePlan&)> apply;
  };

  Market();
  explicit Market(Options opts);

  // The built-in templates, then the cached ones; a cached template takes
  // the place of the one with its id.
  Result<std::vector<RuleTemplate>> ListTemplates() const;
  // Fetches the manifest unless the cache holds one from this address that
  // is under 24 hours old and not empty. A failed fetch leaves the cache as
  // it was and is returned.
  Result<void> RefreshFromRemote(const Context& ctx, std::string_view url) const;
  // Writes the template, converted to `target`, into its file in the
  // project folder: the whole file for a new one or with `overwrite`, else
  // appended below a marker unless the text is already there.
  Result<WriteResult> WriteRuleToProject(const Context& ctx, std::string_view project_dir, const RuleTemplate& tpl,
                                         std::string_view target, bool overwrite) const;

  const std::string& cachePath() const { return cache_path_; }

 private:
  Options opts_;
  std::string cache_path_;
};

}  // namespace deck::rulesmarket

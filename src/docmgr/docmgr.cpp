/*
 * Resolves, reads and plans saves of a small fixed set of Markdown files, driven by two constant
 * tables: one gives each tool its scan path and template, the other lists the file names a save
 * may touch. Reads go through readOrTemplate, so a missing file comes back as template text with a
 * false flag, while other errors stay errors. Saves go through savePlanner::Plan, which checks
 * path and size, reads the current text and builds a single change without writing it.
 * ValidatePlan applies the same path and size rules to a finished plan, so the two must stay in
 * step.
 */
#include "docmgr/docmgr.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "configapply/applier.h"
#include "toolreg/assets.h"

namespace deck::docmgr {

namespace cfa = configapply;

namespace {

struct Known {
  std::string_view tool;
  std::string_view scan_path;  // relative to a project folder
  std::string_view templ;
};

// The order here is the order of KnownTools and ScanProjectDir. A new tool also needs a kWritable
// entry before its file can be saved, and an "instructions" asset in toolreg before GetContextFile
// can resolve it.
constexpr Known kKnown[] = {
    {"quarn", "QUARN.md",
     "# QUARN.md\n\nProject instructions for Quarn (Kavra coding agent).\n\n- Prefer company gateway models via "
     "QUARN_BASE_URL.\n- Do not call Anthropic cloud endpoints.\n"},
    {"claude", "CLAUDE.md", "# Project Context\n\nDescribe your project, coding standards, and any relevant context here.\n"},
    {"gemini", ".gemini/GEMINI.md", "# Gemini Context\n\nDescribe your project context for Gemini CLI here.\n"},
    {"picoclaw", ".picoclaw/SYSTEM.md", "# PicoClaw System Prompt\n\nDefine the system-level instructions for PicoClaw here.\n"},
    {"nullclaw", ".nullclaw/SYSTEM.md", "# NullClaw System Prompt\n\nDefine the system-level instructions for NullClaw here.\n"},
};

// File name and the name its parent folder must have ("" for any).
struct Writable {
  std::string_view name;
  std::string_view parent;
};
constexpr Writable kWritable[] = {
    {"QUARN.md", ""}, {"CLAUDE.md", ""}, {"GEMINI.md", ".gemini"}, {"SYSTEM.md", ".picoclaw"}, {"SYSTEM.md", ".nullclaw"},
};

// The match is exact and case-sensitive. The pointer refers to the constant table, so it stays
// valid for the whole run.
const Known* find(std::string_view tool) {
  for (const auto& k : kKnown)
    if (k.tool == tool) return &k;
  return nullptr;
}

std::optional<std::string> env(std::string_view name) { return Getenv(name); }

// The file's text and true, or the template and false when it is missing.
Result<std::pair<std::string, bool>> readOrTemplate(const std::string& path, std::string_view templ) {
  auto text = ReadFile(path);
  if (text) return std::pair<std::string, bool>{std::move(*text), true};
  // Only a missing file turns into the template; one that is there but cannot be read must not
  // look like a fresh start. An existing empty file gives "" and true.
  if (text.error().Is(ErrNotExist())) return std::pair<std::string, bool>{std::string(templ), false};
  return Fail(text.error());
}

// The last element of a path and the name of its parent folder.
std::pair<std::string_view, std::string_view> lastTwo(std::string_view path) {
  // "/p/.gemini/GEMINI.md" gives "GEMINI.md" and ".gemini"; "/CLAUDE.md" gives "CLAUDE.md" and an
  // empty parent. Both views point into path and must not outlive it.
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const size_t up = dir.rfind('/');
  std::string_view parent = up == std::string_view::npos ? dir : dir.substr(up + 1);
  return {name, parent};
}

}  // namespace

nlohmann::ordered_json ContextFileToJSON(const ContextFile& f) {
  // ordered_json keeps insertion order, so the order written here is the order of the keys in the
  // output.
  return {{"tool", f.Tool}, {"scope", f.Scope}, {"path", f.Path}, {"content", f.Content}, {"exists", f.Exists}};
}

// nlohmann finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ContextFile.
void to_json(nlohmann::ordered_json& j, const ContextFile& f) { j = ContextFileToJSON(f); }

const std::vector<std::string>& KnownTools() {
  static const std::vector<std::string> tools = [] {
    std::vector<std::string> out;
    for (const auto& k : kKnown) out.emplace_back(k.tool);
    return out;
  }();
  return tools;
}

std::string Template(std::string_view tool) {
  const Known* k = find(tool);
  return k ? std::string(k->templ) : std::string();
}

Result<ContextFile> Manager::GetContextFile(const std::string& tool, const std::string& scope,
                                            const std::string& project_dir) const {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  const Known* known = find(tool);
  if (known == nullptr) return Fail(Errorf("unknown tool: %s", tool));
  std::optional<toolreg::AssetLocation> row;
  std::string dir;
  if (scope != "global") {
    row = toolreg::LookupAsset(tool, "instructions", "project", false);
    if (row) {
      // Checked only once a project row is found, so a tool without a project file needs no folder
      // and falls through to the user row below with dir still empty.
      if (project_dir.empty()) return Fail("projectDir required for project scope");
      dir = project_dir;
    }
  }
  if (!row) row = toolreg::LookupAsset(tool, "instructions", "user", false);
  if (!row) return Fail(Errorf("unknown tool: %s", tool));
  auto path = toolreg::ResolveAssetPath(*row, *home, dir, env);
  if (!path) return Fail(path.error());
  auto read = readOrTemplate(*path, known->templ);
  if (!read) return Fail(Errorf("failed to read context file %s: %w", *path, read.error()));
  // The scope is returned as it was asked for, even when the user file was used instead: picoclaw
  // with "project" still reports "project".
  return ContextFile{tool, scope, *path, std::move(read->first), read->second};
}

Result<std::vector<ContextFile>> Manager::ScanProjectDir(const std::string& dir) const {
  if (dir.empty()) return Fail("project directory must not be empty");
  std::vector<ContextFile> out;
  for (const auto& k : kKnown) {
    // Paths come from the table, not from toolreg, so picoclaw and nullclaw are listed under the
    // project folder here although GetContextFile gives their user files.
    const std::string path = JoinPath(dir, k.scan_path);
    auto read = readOrTemplate(path, k.templ);
    if (!read) continue;
    out.push_back({std::string(k.tool), "project", path, std::move(read->first), read->second});
  }
  return out;
}

Result<void> ValidatePath(std::string_view path) {
  if (path.empty()) return Fail("context file path must not be empty");
  // An unclean path is refused, not rewritten, which lets lastTwo rely on there being no "..",
  // doubled or trailing slash. A NUL is refused because C file calls would stop at it and open a
  // different name from the one checked.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos || CleanPath(path) != path) {
    return Fail(Errorf("context file path must be an absolute, clean path: %q", path));
  }
  const auto [name, parent] = lastTwo(path);
  for (const auto& w : kWritable) {
    if (name == w.name && (w.parent.empty() || parent == w.parent)) return {};
  }
  return Fail(Errorf(
      "refusing to write %q: not a known context file (QUARN.md, CLAUDE.md, .gemini/GEMINI.md, .picoclaw/SYSTEM.md, "
      ".nullclaw/SYSTEM.md)",
      path));
}

Result<void> ValidatePlan(const cfa::ChangePlan* plan) {
  if (plan == nullptr) return Fail("变更计划为空,请重新预览后再保存");
  if (plan->Intent != kSaveIntent) {
    return Fail(Errorf("变更计划的意图 %q 不是上下文文件保存,已拒绝;请重新预览后再保存", plan->Intent));
  }
  // Must come before front(), which is undefined on an empty list.
  if (plan->Changes.size() != 1) {
    return Fail(Errorf("上下文文件保存的计划必须恰好包含一个文件,实际 %d 个,已拒绝", plan->Changes.size()));
  }
  const cfa::FileChange& c = plan->Changes.front();
  if (auto r = ValidatePath(c.Path); !r) return r;
  if (c.Kind != cfa::kKindCreate && c.Kind != cfa::kKindUpdate) {
    return Fail(Errorf("上下文文件保存不允许 %q 操作,已拒绝", c.Kind));
  }
  if (c.After.size() > kMaxContentBytes) {
    return Fail(Errorf("上下文文件内容过大(%d 字节,上限 %d)", c.After.size(), kMaxContentBytes));
  }
  return {};
}

std::string savePlanner::Describe(const cfa::Params& params) const {
  const std::string path = cfa::ParamString(params, "path");
  return path.empty() ? std::string("保存上下文文件") : Sprintf("保存上下文文件 %s", path);
}

Result<std::shared_ptr<cfa::ChangePlan>> savePlanner::Plan(const cfa::Params& params) const {
  const std::string path = cfa::ParamString(params, "path");
  std::string content = cfa::ParamString(params, "content");
  if (auto r = ValidatePath(path); !r) return Fail(r.error());
  if (content.size() > kMaxContentBytes) {
    return Fail(Errorf("上下文文件内容过大(%d 字节,上限 %d):请精简后再保存", content.size(), kMaxContentBytes));
  }
  // A missing file reads as empty text here, so Before alone cannot tell a missing file from an
  // empty one; the Lstat below decides between create and update.
  auto before = cfa::ReadFileOrEmpty(path);
  if (!before) return Fail(Errorf("读取现有文件失败,未做任何改动: %w", before.error()));
  // An existing file saved empty is emptied, never deleted.
  const bool exists = Lstat(path).has_value();
  auto plan = std::make_shared<cfa::ChangePlan>();
  cfa::FileChange change;
  change.Path = path;
  change.Kind = std::string(exists ? cfa::kKindUpdate : cfa::kKindCreate);
  change.Before = std::move(*before);
  change.After = std::move(content);
  change.Mode = 0644;
  plan->Changes.push_back(std::move(change));
  return plan;
}

}  // namespace deck::docmgr

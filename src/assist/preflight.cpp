/*
 * Turns gathered facts about the machine, folder and settings into a preflight report, and
 * predicts which files a plan will change. Checks maps the facts to status entries and to
 * sentences on what the assistant cannot do, without probing anything itself. ReportJSON and
 * ParseReport carry the whole report to text and back, and must agree on key names. WillTouch
 * merges two sources, edit tool events and paths found in the plan text, and passes both through
 * the same plan-file filter and path normalisation. Apart from constant patterns and a tool list
 * built on first use, nothing is kept between calls.
 */
#include "assist/preflight.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "toolreg/confighome.h"

namespace deck::assist {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void add(std::vector<Check>& out, std::string_view id, std::string_view status, std::string title,
         std::string detail = {}, std::string fix = {}) {
  out.push_back(Check{std::string(id), std::string(status), std::move(title), std::move(detail), std::move(fix)});
}

// One leading delimiter, the path, one trailing delimiter; the delimiters
// belong to the match, so one space between two names is used up by the
// first and the second is not found. A path may start at a drive or, as
// absolute paths are written here, at the root folder.
const RE2& mentionPattern() {
  // The name must end in a dot, a letter and up to seven more letters or digits: "src/a.cpp"
  // matches, "v1.2" does not because its ending starts with a digit. In RE2 \w covers ASCII only,
  // so names in other scripts are not found. Group 1 is the path without its delimiters.
  static const RE2 re(
      "(?:^|[\\s`'\"(（:：])"
      "((?:[A-Za-z]:[\\\\/]|/)?[\\w.\\-]+(?:[\\\\/][\\w.\\-]+)*\\.[A-Za-z][A-Za-z0-9]{0,7})"
      "(?:$|[\\s`'\")）,，。:：;；])");
  return re;
}

// A bare domain name: no folder part and a web top-level domain.
const RE2& domainPattern() {
  // Lower case only, so the caller lowers the text first. "example.com" matches in full, while
  // "docs/example.com" fails on the slash.
  static const RE2 re("[^/\\\\]*\\.(?:com|cn|org|net|io|dev)");
  return re;
}

std::string slashes(std::string_view p) { return ReplaceAll(p, "\\", "/"); }

// "C:/x" and "C:x" qualify; a bare "C:" is too short.
bool driveForm(std::string_view p) { return p.size() > 2 && p[1] == ':'; }

// Tools whose input names the file they change. The names are compared exactly, letter case
// included.
const std::vector<std::string_view>& editTools() {
  static const std::vector<std::string_view> t = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
  return t;
}

using OJ = nlohmann::ordered_json;

OJ rangeValue(const Range& r) {
  return {{"n", r.N}, {"p50", r.P50}, {"p90", r.P90}, {"insufficient", r.Insufficient}};
}

// A value that is not an object, or a missing key, gives defaults. A key of the wrong type throws,
// which ParseReport catches.
Range parseRange(const OJ& v) {
  Range r;
  if (!v.is_object()) return r;
  r.N = v.value("n", 0);
  r.P50 = v.value("p50", 0.0);
  r.P90 = v.value("p90", 0.0);
  r.Insufficient = v.value("insufficient", false);
  return r;
}

// A missing key or a non-array yields an empty list, but a non-string element throws and so fails
// the whole parse.
std::vector<std::string> strings(const OJ& v, const char* key) {
  std::vector<std::string> out;
  if (auto it = v.find(key); it != v.end() && it->is_array())
    for (const auto& s : *it) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

// Keys keep the order written here because the type is ordered_json. Empty Detail, Fix and
// PlanError are left out, and ParseReport reads their absence as empty strings, so the round trip
// loses nothing. A new field has to be added in both functions.
std::string ReportJSON(const Report& r) {
  OJ checks = OJ::array();
  for (const auto& c : r.Checks) {
    OJ o = {{"id", c.ID}, {"status", c.Status}, {"title", c.Title}};
    if (!c.Detail.empty()) o["detail"] = c.Detail;
    if (!c.Fix.empty()) o["fix"] = c.Fix;
    checks.push_back(std::move(o));
  }
  const Estimate& e = r.Estimate;
  OJ est = {{"cost", rangeValue(e.Cost)},     {"turns", rangeValue(e.Turns)},
            {"tokens", rangeValue(e.Tokens)}, {"scope", e.Scope},
            {"suggestedBudgetUsd", e.SuggestedBudgetUSD}, {"budgetBasis", e.BudgetBasis}};
  OJ o = {{"checks", std::move(checks)},
          {"cannotDo", r.CannotDo},
          {"estimate", std::move(est)},
          {"blocked", r.Blocked},
          {"plan", r.Plan},
          {"willTouch", r.WillTouch},
          {"planCostUsd", r.PlanCostUSD}};
  if (!r.PlanError.empty()) o["planError"] = r.PlanError;
  return json::Marshal(o, {.indent = ""});
}

// Lenient on missing keys, strict on types: an absent "plan" becomes "", while a number there
// makes the whole report fail.
Result<Report> ParseReport(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("assist: report is not an object");
  Report r;
  // The value and get calls throw on a type mismatch; here that becomes an ordinary error result
  // instead of leaving the function.
  try {
    if (auto it = v->find("checks"); it != v->end() && it->is_array())
      for (const auto& c : *it)
        r.Checks.push_back(Check{c.value("id", ""), c.value("status", ""), c.value("title", ""),
                                 c.value("detail", ""), c.value("fix", "")});
    r.CannotDo = strings(*v, "cannotDo");
    if (auto it = v->find("estimate"); it != v->end() && it->is_object()) {
      // An absent range arrives as null, which parseRange turns into a default Range.
      r.Estimate.Cost = parseRange(it->value("cost", OJ()));
      r.Estimate.Turns = parseRange(it->value("turns", OJ()));
      r.Estimate.Tokens = parseRange(it->value("tokens", OJ()));
      r.Estimate.Scope = it->value("scope", "");
      r.Estimate.SuggestedBudgetUSD = it->value("suggestedBudgetUsd", 0.0);
      r.Estimate.BudgetBasis = it->value("budgetBasis", "");
    }
    r.Blocked = v->value("blocked", false);
    r.Plan = v->value("plan", "");
    r.WillTouch = strings(*v, "willTouch");
    r.PlanCostUSD = v->value("planCostUsd", 0.0);
    r.PlanError = v->value("planError", "");
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("assist: report: ") + e.what());
  }
  return r;
}

// Returns the status entries in a fixed order, then the limits as plain sentences. The two lists
// are worked out separately from the same facts, so a new fact may need a line in both. A blocking
// entry is visible only by its status; setting Report.Blocked is up to the caller.
std::pair<std::vector<Check>, std::vector<std::string>> Checks(const Facts& f) {
  std::vector<Check> c;
  if (!f.Binary.empty()) {
    add(c, "cli", kCheckOK, "Quarn 可用", f.Version.empty() ? f.Binary : f.Version);
  } else {
    add(c, "cli", kCheckBlock, "未找到 Quarn", "请先在「工具」页安装 Quarn（或兼容的 Messages CLI）", "openTools");
  }
  // A missing folder blocks, while a read-only one merely warns, since work that writes nothing
  // can still run.
  if (!f.CwdExists) {
    add(c, "cwd", kCheckBlock, "工作目录不存在", "", "pickCwd");
  } else if (f.CwdWritable) {
    add(c, "cwd", kCheckOK, "工作目录");
  } else {
    add(c, "cwd", kCheckWarn, "工作目录不可写");
  }
  // Skipped for a missing folder, where a git warning would only add noise to the block above.
  if (f.CwdExists) {
    if (!f.GitRepo) {
      add(c, "git", kCheckWarn, "不是 git 仓库", "改动无法生成检查点");
    } else if (f.DirtyFiles > 0) {
      add(c, "git", kCheckInfo, "git 仓库(有未提交改动)",
          std::to_string(f.DirtyFiles) + " 个文件未提交;执行前会记检查点,不动你的工作区");
    } else {
      add(c, "git", kCheckOK, "git 仓库(干净)", "执行前会记检查点,可一键还原");
    }
  }
  if (f.Route == "gateway" && f.RouteTested) {
    add(c, "route", kCheckOK, "网关线路已实测", "主模型 " + f.MainModel);
  } else if (f.Route == "gateway") {
    add(c, "route", kCheckWarn, "网关线路未实测", "部分模型档可能中途被拒;建议先做一次线路实测", "calibrate");
  } else if (f.Route == "official") {
    add(c, "route", kCheckOK, "使用 Claude 官方账号");
  } else {
    add(c, "route", kCheckWarn, "读不到 Quarn 配置", "将按 Quarn 默认设置运行");
  }
  // A key that is set but ignored is just information; one that takes effect is a warning, because
  // it overrides the login.
  if (f.EnvKeySet && f.EnvKeyIgnored) {
    add(c, "envkey", kCheckInfo, "已忽略环境变量 ANTHROPIC_API_KEY", "助手使用 Claude 自己的登录/网关配置");
  } else if (f.EnvKeySet) {
    add(c, "envkey", kCheckWarn, "环境变量 ANTHROPIC_API_KEY 会生效",
        "它优先于 Claude 登录和 settings.json;若该 key 没有余额,任务会直接失败", "ignoreEnvKey");
  }
  if (f.HasBalance) add(c, "balance", f.BalanceLow ? kCheckWarn : kCheckOK, "网关余额", f.Balance);
  if (!f.Model.empty()) add(c, "model", kCheckInfo, "模型", f.Model);
  // Missing servers take precedence: if one is missing and two are mounted, only the missing one
  // is listed.
  if (!f.MCPMissing.empty()) {
    add(c, "mcp", kCheckWarn, "部分 MCP 找不到", Join(f.MCPMissing, "、") + " 不在 MCP 库里,不会挂载", "openAssistants");
  } else if (!f.MCPMounted.empty()) {
    add(c, "mcp", kCheckOK, "MCP 已挂载", Join(f.MCPMounted, "、"));
  }
  if (!f.Disallowed.empty()) add(c, "perms", kCheckInfo, "此助手禁用了部分工具", Join(f.Disallowed, "、"), "openAssistants");
  if (f.LiveSameCwd > 0)
    add(c, "live", kCheckWarn, "终端里有会话在同一目录工作",
        std::to_string(f.LiveSameCwd) + " 个会话;两边同时改文件可能互相覆盖");
  if (f.SessionLive) add(c, "fork", kCheckInfo, "该会话正在终端里运行", "将以副本继续,不打扰终端里的会话");

  std::vector<std::string> cannot;
  // Both folder limits require an existing folder, since the blocking entry already covers one
  // that is absent.
  if (f.CwdExists && !f.CwdWritable) cannot.push_back("工作目录不可写,无法保存任何改动");
  if (f.CwdExists && !f.GitRepo) cannot.push_back("不是 git 仓库:执行后无法「还原到执行前」,也列不出改了哪些文件");
  if (!f.MCPMissing.empty()) cannot.push_back("用不了 MCP:" + Join(f.MCPMissing, "、"));
  if (!f.MemoryMounted) cannot.push_back("未挂载记忆(recallo),引用不了你过往的偏好和约定");
  const auto& d = f.Disallowed;
  if (contains(d, "Bash")) cannot.push_back("此助手不能执行命令(Bash 已禁用)");
  // Either of the two being disabled is enough to report that files cannot be changed.
  if (contains(d, "Edit") || contains(d, "Write")) cannot.push_back("此助手不能改文件(Edit/Write 已禁用)");
  if (contains(d, "WebFetch") || contains(d, "WebSearch")) cannot.push_back("此助手不能联网查资料");
  return {std::move(c), std::move(cannot)};
}

// Returns the first non-empty string among keys, in the order given. With
// {"file_path":"","notebook_path":"a.ipynb"} and those two keys the result is "a.ipynb". Parsing
// runs with exceptions off, so malformed input gives "" like any other miss.
std::string jsonField(std::string_view object, const std::vector<std::string>& keys) {
  auto v = nlohmann::json::parse(object, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return "";
  for (const auto& k : keys) {
    auto it = v.find(k);
    if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return "";
}

// Paths on this platform compare exactly: the plans folder is matched with
// its letter case as written.
bool isPlanFile(std::string_view path) {
  std::string p = slashes(path);
  // The default folder name counts wherever it appears in the path, whatever the home folder is.
  if (Contains(p, "/.claude/plans/")) return true;
  auto home = HomeDir();
  auto dir = toolreg::ClaudeConfigDirIn(home ? *home : "", [](std::string_view n) { return Getenv(n); });
  // With no variable behind the config folder, the test above is the whole answer.
  if (dir.var.empty()) return false;
  // The closing slash keeps a sibling such as "plans-old/a.md" from matching.
  return HasPrefix(p, slashes(JoinPath(dir.dir, "plans")) + "/");
}

// Weeds out text that has the shape of a file name: "e.g" as in "e.g, this" fits the mention
// pattern with "g" as its extension.
bool looksLikeNonFile(std::string_view text) {
  std::string t = ToLowerASCII(text);
  if (t == "e.g" || t == "i.e") return true;
  return RE2::FullMatch(t, domainPattern());
}

// Gives the path relative to cwd, or "" when it cannot be placed there. With cwd "/w",
// "/w/src/a.cc" becomes "src/a.cc", while "/other/a.cc" becomes "../other/a.cc" and is dropped. A
// path that is already relative is only cleaned, and drive paths yield "".
std::string relTo(std::string_view cwd, std::string_view path) {
  if (!HasPrefix(path, "/") && !driveForm(path)) return CleanPath(slashes(path));
  if (cwd.empty() || !HasPrefix(path, "/") || !HasPrefix(cwd, "/")) return "";
  // Purely textual: the disk is not consulted and links are not resolved, so files that do not
  // exist yet work too.
  std::filesystem::path rel =
      std::filesystem::path(CleanPath(path)).lexically_relative(std::filesystem::path(CleanPath(cwd)));
  std::string r = rel.generic_string();
  if (r.empty() || HasPrefix(r, "..")) return "";
  return r;
}

// Lists the paths in order of appearance, repeats included; WillTouch removes those.
std::vector<std::string> fileMentions(std::string_view text) {
  std::vector<std::string> out;
  const RE2& re = mentionPattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  std::size_t pos = 0;
  // Match against the whole text from pos, so ^ is only the text's start.
  while (pos <= text.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, m, 2)) {
    out.emplace_back(m[1].data(), m[1].size());
    // In "see a.c, b.h" the first match is " a.c," from 3 with length 5, so end is 8. That is the
    // space before "b.h", which can then serve as its leading delimiter.
    std::size_t end = static_cast<std::size_t>(m[0].data() - input.data()) + m[0].size();
    // Moves on by at least one character, so the loop ends whatever was matched.
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

// Predicts the changed files as a sorted list without repeats, relative to cwd.
std::vector<std::string> WillTouch(const std::string& cwd, std::string_view plan, const std::vector<Event>& events) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Repeats are judged after normalising: with cwd "/w", "src/a.cc" and "/w/src/a.cc" count as one
  // file. Paths that relTo cannot place are dropped.
  auto take = [&](std::string_view candidate) {
    std::string_view c = TrimSpace(candidate);
    if (c.empty()) return;
    std::string rel = relTo(cwd, c);
    if (rel.empty() || !seen.insert(rel).second) return;
    out.push_back(std::move(rel));
  };
  for (const auto& e : events) {
    if (e.Kind != kKindToolUse) continue;
    if (std::find(editTools().begin(), editTools().end(), e.ToolName) == editTools().end()) continue;
    std::string p = jsonField(e.ToolInput, {"file_path", "notebook_path"});
    // Writing the plan file is part of planning itself, not a change to the project.
    if (p.empty() || isPlanFile(p)) continue;
    take(p);
  }
  // The non-file filter applies to plan text alone; a path from an edit tool's input is a file
  // even if it is named like a domain.
  for (const auto& m : fileMentions(plan))
    if (!isPlanFile(m) && !looksLikeNonFile(m)) take(m);
  // Sorting makes the result independent of whether a path came from an event or from the text.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace deck::assist

#include "teampack/deliver/render.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/toml_doc.h"
#include "configapply/revert.h"
#include "teampack/deliver/ledger.h"
#include "teampack/hookpolicy.h"
#include "teampack/names.h"
#include "teampack/secrets/secrets.h"
#include "teampack/validate.h"
#include "toolreg/catalog.h"
#include "workstation/block.h"

namespace deck::teampack::deliver {

using OJ = nlohmann::ordered_json;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kMarkerPrefix = "<!-- kavra-deck:";

struct Label {
  std::string_view zh, en;
};
constexpr Label kSkillsLabel{"技能", "skills"};
constexpr Label kAgentsLabel{"子代理", "sub-agents"};
constexpr Label kRulesLabel{"规则", "rules"};
constexpr Label kCultureLabel{"文化文档", "the culture document"};
constexpr Label kMCPLabel{"MCP 服务", "MCP servers"};
constexpr Label kHooksLabel{"钩子", "hooks"};

Item itemFor(std::string_view kind, const std::string& name, const std::string& ns, const std::string& tool = "") {
  Item it;
  it.Kind = std::string(kind);
  it.Name = name;
  it.Namespace = ns;
  it.Tool = tool;
  return it;
}

// One call of Render.
class renderer {
 public:
  renderer(const Pack& p, const RenderEnv& env) : p_(p), env_(env), vals_(env.Vars) {
    for (const auto& name : env.MissingSecrets) vals_.erase(name);
    if (!env.Tools.empty()) {
      filter_.emplace();
      for (const auto& t : env.Tools) filter_->insert(toolreg::CanonicalToolID(t));
    }
  }

  Rendered run() {
    skills();
    agents();
    rules();
    culture();
    mcp();
    hooks();
    return Rendered{std::move(items_), std::move(warnings_)};
  }

 private:
  std::string t(std::string_view zh, std::string_view en) const { return env_.t(zh, en); }

  bool usable(const std::string& tool) const {
    if (filter_ && !filter_->contains(toolreg::CanonicalToolID(tool))) return false;
    return !env_.Installed || env_.Installed(tool);
  }

  std::vector<std::string> toolsFor(std::string_view kind) const {
    std::vector<std::string> out;
    for (auto& id : toolreg::AssetToolIDs(kind)) {
      if (usable(id)) out.push_back(std::move(id));
    }
    return out;
  }

  void emit(Item it) {
    if (it.Status.empty()) it.Status = kStatusAdd;
    if (!it.Path.empty() && !emitted_.insert(slotKey(it.Path, it.Locator)).second) return;
    if (!it.AfterBytes) it.AfterBytes = std::make_shared<const std::string>(it.After);
    items_.push_back(std::move(it));
  }

  void skipped(Item it, std::string reason) {
    it.Status = kStatusSkip;
    it.Reason = std::move(reason);
    items_.push_back(std::move(it));
  }

  void skipAll(std::string_view kind, const std::string& name, const std::string& ns, std::string reason) {
    skipped(itemFor(kind, name, ns), std::move(reason));
  }

  void warn(const std::string& text) {
    if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) warnings_.push_back(text);
  }

  std::string noTool(Label l) {
    std::string text = t(std::string("没有已安装的工具可以接收").append(l.zh),
                         std::string("No installed tool can receive ").append(l.en));
    warn(text);
    return text;
  }

  // False, with the skipped item made, when no tool takes the kind or the
  // name is not a safe path segment.
  bool admitted(std::string_view kind, const std::string& name, const std::string& ns, bool has_targets, Label label,
                std::string_view unsafe_zh, std::string_view unsafe_en) {
    if (!has_targets) {
      skipAll(kind, name, ns, noTool(label));
      return false;
    }
    if (!IsSafeSegment(name)) {
      skipAll(kind, name, ns, t(unsafe_zh, unsafe_en));
      return false;
    }
    return true;
  }

  Result<std::string> resolve(const std::string& tool, std::string_view kind) const {
    auto row = toolreg::LookupAssetTarget(tool, kind);
    if (!row) return Fail(Errorf("toolreg: no %s location for %s", kind, tool));
    return toolreg::ResolveAssetPath(*row, env_.Home, "", env_.Getenv);
  }

  std::string expand(std::string_view text, std::set<std::string>& missing) const {
    auto e = secrets::Expand(text, vals_);
    missing.insert(e.missing.begin(), e.missing.end());
    return e.text;
  }

  std::string missingReason(const std::vector<std::string>& names) const {
    return t("缺少值:" + Join(names, "、") + "(到「密钥」里填写后重新预览)",
             "Missing values: " + Join(names, ", ") + " (fill them in under Secrets, then preview again)");
  }

  void skills();
  void agents();
  void rules();
  void culture();
  void blockItem(std::string_view kind, const std::string& name, const std::string& ns, const std::string& id,
                 std::string_view body, const std::vector<std::string>& targets);
  void mcp();
  void hooks();

  const Pack& p_;
  const RenderEnv& env_;
  std::map<std::string, std::string> vals_;
  std::optional<std::set<std::string>> filter_;
  std::vector<Item> items_;
  std::vector<std::string> warnings_;
  std::set<std::string> emitted_;
  std::map<std::string, std::string> ids_;  // block id -> owner
};

Item fileItem(std::string_view kind, const std::string& name, const std::string& ns, const std::string& tool,
              std::string path, const Bytes& bytes, std::string root) {
  Item it = itemFor(kind, name, ns, tool);
  it.Path = std::move(path);
  it.Mode = std::string(kModeFile);
  it.After = *bytes;
  it.AfterBytes = bytes;
  it.Hash = hashFileText(*bytes);
  it.Root = std::move(root);
  return it;
}

void renderer::skills() {
  const auto targets = toolsFor("skills");
  for (const auto& s : p_.Skills) {
    if (!admitted(kKindSkill, s.Name, s.Namespace, !targets.empty(), kSkillsLabel, "技能名称不安全,已跳过",
                  "Unsafe skill name; skipped"))
      continue;
    // The file map is ordered byte-wise already.
    for (const auto& tool : targets) {
      auto dir = resolve(tool, "skills");
      if (!dir) {
        skipped(itemFor(kKindSkill, s.Name, s.Namespace, tool),
                t("找不到这个工具的技能目录:", "Cannot locate the tool's skills folder: ") + dir.error().message());
        continue;
      }
      for (const auto& [rel, bytes] : s.Files) {
        if (!safeRel(rel)) {
          skipped(itemFor(kKindSkill, s.Name, s.Namespace, tool),
                  t("技能里有不安全的文件路径,已跳过", "The skill has an unsafe file path; skipped"));
          break;
        }
        std::string target = CleanPath(JoinPath(*dir, s.Name + "/" + rel));
        if (!within(*dir, target)) continue;
        emit(fileItem(kKindSkill, s.Name, s.Namespace, tool, std::move(target), bytes, *dir));
      }
    }
  }
}

void renderer::agents() {
  const auto targets = toolsFor("agents");
  for (const auto& a : p_.Agents) {
    if (!admitted(kKindAgent, a.Name, a.Namespace, !targets.empty(), kAgentsLabel, "子代理名称不安全,已跳过",
                  "Unsafe agent name; skipped")) {
      continue;
    }
    const Bytes body = std::make_shared<const std::string>(a.Body);
    for (const auto& tool : targets) {
      auto dir = resolve(tool, "agents");
      if (!dir) {
        skipped(itemFor(kKindAgent, a.Name, a.Namespace, tool),
                t("找不到这个工具的子代理目录:", "Cannot locate the tool's agents folder: ") + dir.error().message());
        continue;
      }
      std::string target = JoinPath(*dir, a.Name + ".md");
      if (!within(*dir, target)) continue;
      emit(fileItem(kKindAgent, a.Name, a.Namespace, tool, std::move(target), body, *dir));
    }
  }
}

void renderer::rules() {
  const auto targets = toolsFor("instructions");
  for (const auto& r : p_.Rules) {
    std::string body = r.Body;
    if (!r.Paths.empty()) {
      body = t("适用路径:", "Applies to: ") + "`" + Join(r.Paths, "`, `") + "`\n\n" + body;
    }
    blockItem(kKindRule, r.Name, r.Namespace, BlockID(p_.Manifest.Name, r.Name), body, targets);
  }
}

void renderer::culture() {
  if (TrimSpace(p_.Culture).empty()) return;
  blockItem(kKindCulture, "culture", "", CultureBlockID(p_.Manifest.Name), p_.Culture, toolsFor("instructions"));
}

void renderer::blockItem(std::string_view kind, const std::string& name, const std::string& ns, const std::string& id,
                         std::string_view body, const std::vector<std::string>& targets) {
  if (targets.empty()) {
    skipAll(kind, name, ns, noTool(kind == kKindCulture ? kCultureLabel : kRulesLabel));
    return;
  }
  std::string owner = std::string(kind) + '\0' + ns + '\0' + name;
  if (auto [it, fresh] = ids_.emplace(id, owner); !fresh && it->second != owner) {
    skipAll(kind, name, ns,
            t("指令块 id 与同包内另一条冲突,已跳过(请改名)",
              "The instruction block id collides with another one in this pack; skipped (rename it)"));
    return;
  }
  if (body.find(kMarkerPrefix) != std::string_view::npos) {
    skipAll(kind, name, ns, t("正文里含有 Deck 的块标记,已跳过", "The text contains Deck block markers; skipped"));
    return;
  }
  const std::string text(TrimSpace(ReplaceAll(body, "\r\n", "\n")));
  const std::string block = workstation::StartMarker(id) + "\n" + text + "\n" + workstation::EndMarker(id);
  if (auto ok = workstation::ValidateBlock(id, block); !ok) {
    skipAll(kind, name, ns, t("无法生成指令块:", "Cannot build the instruction block: ") + ok.error().message());
    return;
  }
  const Bytes bytes = std::make_shared<const std::string>(block);
  for (const auto& tool : targets) {
    Item it = itemFor(kind, name, ns, tool);
    auto path = resolve(tool, "instructions");
    if (!path) {
      skipped(std::move(it),
              t("找不到这个工具的指令文件:", "Cannot locate the tool's instruction file: ") + path.error().message());
      continue;
    }
    it.Path = *path;
    it.Mode = std::string(kModeBlock);
    it.Locator = id;
    it.After = block;
    it.AfterBytes = bytes;
    it.Hash = hashBlock(block);
    emit(std::move(it));
  }
}

// A server's content once its placeholders are filled.
struct filledServer {
  std::string command, url;
  std::vector<std::string> args;
  std::map<std::string, std::string> env, headers;
  std::set<std::string> missing;
};

OJ jsonServer(const filledServer& s) {
  OJ o = OJ::object();
  if (!s.command.empty()) o["command"] = s.command;
  if (!s.args.empty()) o["args"] = s.args;
  if (!s.env.empty()) o["env"] = s.env;
  if (!s.url.empty()) o["url"] = s.url;
  if (!s.headers.empty()) o["headers"] = s.headers;
  return o;
}

void renderer::mcp() {
  const auto targets = toolsFor("mcp");
  for (const auto& m : p_.MCP) {
    if (!admitted(kKindMCP, m.Name, m.Namespace, !targets.empty(), kMCPLabel, "MCP 服务名不安全,已跳过",
                  "Unsafe MCP server name; skipped"))
      continue;
    filledServer s;
    s.command = expand(m.Command, s.missing);
    s.url = expand(m.URL, s.missing);
    for (const auto& a : m.Args) s.args.push_back(expand(a, s.missing));
    for (const auto& [k, v] : m.Env) s.env[k] = expand(v, s.missing);
    for (const auto& [k, v] : m.Headers) s.headers[k] = expand(v, s.missing);

    std::string badEnv;
    for (const auto& [k, v] : m.Env) {
      if (!secrets::ValidEnvKey(k)) {
        badEnv = k;
      } else if (auto why = secrets::ReservedEnvKey(k)) {
        badEnv = k + "(" + *why + ")";
      }
      if (!badEnv.empty()) break;
    }
    // Validation judged the command line with its placeholders still in
    // place; judge what will really run.
    std::string inlineCode;
    if (hasControl(s.command)) inlineCode = s.command;
    if (inlineCode.empty() && !s.command.empty()) inlineCode = mcpInlineViolation(s.command, s.args);
    for (const auto& a : s.args) {
      if (inlineCode.empty() && hasControl(a)) inlineCode = a;
    }
    const std::vector<std::string> missing(s.missing.begin(), s.missing.end());

    for (const auto& tool : targets) {
      auto row = toolreg::LookupAssetTarget(tool, "mcp");
      Item it = itemFor(kKindMCP, m.Name, m.Namespace, tool);
      if (row) it.Mode = row->mode;
      auto path = resolve(tool, "mcp");
      if (!path) {
        skipped(std::move(it), t("找不到这个工具的 MCP 配置文件:", "Cannot locate the tool's MCP config file: ") +
                                   path.error().message());
        continue;
      }
      it.Path = *path;
      it.Locator = row->key + "/" + m.Name;
      if (!badEnv.empty()) {
        skipped(std::move(it), t("环境变量名不允许:", "Environment variable name not allowed: ") + badEnv);
      } else if (!inlineCode.empty()) {
        skipped(std::move(it), t("填入变量后命令会用解释器执行内联代码,已跳过:",
                                 "After filling in variables the command would run inline interpreter code; "
                                 "skipped: ") +
                                   inlineCode);
      } else if (!missing.empty()) {
        it.Missing = missing;
        skipped(std::move(it), missingReason(missing));
      } else if (it.Mode == kModeJSONKey) {
        it.After = canonJSON(jsonServer(s));
        it.Hash = hashJSONText(it.After);
        emit(std::move(it));
      } else if (it.Mode == kModeTOMLTable) {
        if (s.command.empty() || !s.url.empty()) {
          skipped(std::move(it), t("这个工具的配置格式暂不支持远程 MCP 服务",
                                   "This tool's config format does not support remote MCP servers yet"));
          continue;
        }
        it.After = tomlServerText(Split(row->key, "."), m.Name, s.command, s.env, s.args);
        it.Hash = hashTOMLText(it.After);
        emit(std::move(it));
      } else {
        skipped(std::move(it), t("暂不支持这种 MCP 落点格式", "This MCP target format is not supported yet"));
      }
    }
  }
}

void renderer::hooks() {
  if (p_.Hooks.empty()) return;
  std::vector<std::string> targets;
  for (auto& id : HookTools()) {
    if (usable(id)) targets.push_back(std::move(id));
  }
  std::set<std::string> needed;
  std::vector<Item> held;
  auto script = [&](std::string_view ref) -> std::optional<std::string> {
    if (!ref.starts_with("hooks/")) return std::nullopt;
    std::string rel(ref.substr(6));
    if (!p_.HookScripts.contains(rel) || !safeRel(rel)) return std::nullopt;
    return rel;
  };
  auto scriptPath = [&](const std::string& rel) { return CleanPath(JoinPath(env_.PackCacheDir, "hooks/" + rel)); };

  for (const auto& h : p_.Hooks) {
    if (targets.empty()) {
      skipAll(kKindHook, h.ID, h.Namespace, noTool(kHooksLabel));
      continue;
    }
    std::string command = h.Command;
    std::vector<std::string> args = h.Args;
    std::string reason;
    std::set<std::string> used;
    if (command.starts_with("hooks/")) {
      if (auto rel = script(command); !rel) {
        reason = t("钩子脚本不在包里:", "Hook script is not in the pack: ") + h.Command;
      } else if (env_.PackCacheDir.empty()) {
        reason = t("没有可用的脚本缓存目录", "No script cache folder is available");
      } else {
        command = scriptPath(*rel);
        used.insert(*rel);
      }
    }
    for (auto& a : args) {
      if (auto rel = script(a); rel && !env_.PackCacheDir.empty()) {
        a = scriptPath(*rel);
        used.insert(*rel);
      } else if (reason.empty() && hasPlaceholder(a)) {
        reason = t("钩子参数不能含 ${变量}(密钥不能写进命令行与账本):",
                   "Hook arguments cannot contain ${VAR} placeholders (secrets must not reach the command line or "
                   "the ledger): ") +
                 a;
      }
    }
    if (reason.empty() && hasPlaceholder(h.Command)) {
      reason = t("钩子命令不能含 ${变量}:", "A hook command cannot contain ${VAR} placeholders: ") + h.Command;
    }
    for (const auto& tool : targets) {
      const auto target = lookupHookTarget(tool);
      Item it = itemFor(kKindHook, h.ID, h.Namespace, tool);
      it.Mode = std::string(kModeJSONKey);
      it.Locator = "hooks/" + h.ID;
      it.Matcher = h.Matcher;
      it.Command = command;
      it.Args = args;
      it.Timeout = h.Timeout;
      auto ev = target->events.find(h.Event);
      if (ev == target->events.end()) {
        skipped(std::move(it), t("这个工具没有对应的钩子事件:", "The tool has no matching hook event: ") + h.Event);
        continue;
      }
      auto path = toolreg::ResolveAssetPath(target->settingsRow(), env_.Home, "", env_.Getenv);
      if (!path) {
        skipped(std::move(it),
                t("找不到这个工具的设置文件:", "Cannot locate the tool's settings file: ") + path.error().message());
        continue;
      }
      it.Path = *path;
      it.Event = ev->second;
      if (!reason.empty()) {
        skipped(std::move(it), reason);
        continue;
      }
      it.After = hookCanon(it.Event, it.Matcher, it.Command, it.Args, it.Timeout);
      it.AfterBytes = std::make_shared<const std::string>(it.After);
      it.Hash = configapply::HashContent(it.After);
      it.Status = kStatusAdd;
      held.push_back(std::move(it));
      needed.insert(used.begin(), used.end());
    }
  }
  // Scripts first, so each stands before the entries that run it.
  for (const auto& rel : needed) {
    Item it = fileItem(kKindHook, "hooks/" + rel, "", "", scriptPath(rel), p_.HookScripts.at(rel),
                       CleanPath(JoinPath(env_.PackCacheDir, "hooks")));
    it.Perm = 0755;
    emit(std::move(it));
  }
  for (auto& it : held) emit(std::move(it));
}

}  // namespace

Rendered Render(const Pack& pack, const RenderEnv& env) { return renderer(pack, env).run(); }

std::string idSeg(std::string_view text) {
  const std::string canon = CanonicalName(text);
  std::string out;
  bool run = false;
  for (size_t i = 0; i < canon.size();) {
    const DecodedRune r = DecodeRune(canon, i);
    i += r.size == 0 ? 1 : r.size;
    if ((r.rune >= 'a' && r.rune <= 'z') || (r.rune >= '0' && r.rune <= '9')) {
      if (run && !out.empty()) out.push_back('-');
      run = false;
      out.push_back(static_cast<char>(r.rune));
    } else {
      run = true;
    }
  }
  if (!out.empty()) return out;
  return "x" + hashStr(text).substr(0, 6);
}

std::string blockID(std::string_view kind, std::string_view pack_name, std::string_view base, std::string_view name) {
  std::string seed(kind);
  seed.push_back('\0');
  seed += CanonicalName(pack_name);
  seed.push_back('\0');
  seed += CanonicalName(name);
  std::string cut(Trim(base.substr(0, std::min<size_t>(base.size(), 20)), "-"));
  if (cut.empty()) cut = "x";
  return "tp-" + cut + "-" + hashStr(seed).substr(0, 8);
}

std::string BlockID(std::string_view pack_name, std::string_view rule_name) {
  return blockID(kKindRule, pack_name, idSeg(pack_name) + "-" + idSeg(rule_name), rule_name);
}

std::string CultureBlockID(std::string_view pack_name) {
  return blockID(kKindCulture, pack_name, idSeg(pack_name) + "-culture", "");
}

bool within(std::string_view base, std::string_view target) {
  const std::string b = CleanPath(base), t = CleanPath(target);
  if (b.starts_with('/') != t.starts_with('/')) return false;
  if (b == ".") return t != ".." && !t.starts_with("../");
  if (t == b) return true;
  return t.starts_with(b == "/" ? b : b + "/");
}

bool safeRel(std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos) return false;
  for (const auto& part : Split(rel, "/")) {
    if (!IsSafeSegment(part)) return false;
  }
  return true;
}

std::string hashStr(std::string_view text) { return configapply::HashContent(text); }

std::string canonJSON(const OJ& value) {
  json::MarshalOptions opts;
  opts.indent = "";
  opts.sort_keys = true;
  opts.escape_html = false;
  opts.float64_numbers = true;
  return json::Marshal(value, opts);
}

std::string hashFileText(std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  return configapply::HashContent(text);
}

std::string hashBlock(std::string_view text) {
  return configapply::HashContent(TrimSpace(ReplaceAll(text, "\r\n", "\n")));
}

std::string hashJSONText(std::string_view text) {
  auto v = json::Unmarshal(text);
  if (!v) return configapply::HashContent(text);
  return configapply::HashContent(canonJSON(*v));
}

std::string hashTOMLText(std::string_view text) {
  auto lines = Split(ReplaceAll(text, "\r\n", "\n"), "\n");
  while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
  return configapply::HashContent(Join(lines, "\n"));
}

std::string hookCanon(std::string_view event, std::string_view matcher, std::string_view command,
                      const std::vector<std::string>& args, int64_t timeout) {
  OJ o = OJ::object();
  o["event"] = event;
  o["command"] = command;
  if (!matcher.empty()) o["matcher"] = matcher;
  if (!args.empty()) o["args"] = args;
  if (timeout > 0) o["timeout"] = timeout;
  return canonJSON(o);
}

bool hasPlaceholder(std::string_view text) { return !secrets::Expand(text, {}).missing.empty(); }

std::string tomlHeader(const std::vector<std::string>& parts) {
  std::vector<std::string> keys;
  for (const auto& p : parts) keys.push_back(cfgedit::BareOrQuotedKey(p));
  return "[" + Join(keys, ".") + "]";
}

std::string tomlServerText(const std::vector<std::string>& table, std::string_view name, std::string_view command,
                           const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> path = table;
  path.emplace_back(name);
  std::vector<std::string> lines{tomlHeader(path), "command = " + cfgedit::TOMLString(command)};
  if (!args.empty()) {
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(cfgedit::TOMLString(a));
    lines.push_back("args = [" + Join(quoted, ", ") + "]");
  }
  if (!env.empty()) {
    path.emplace_back("env");
    lines.emplace_back();
    lines.push_back(tomlHeader(path));
    for (const auto& [k, v] : env) lines.push_back(cfgedit::BareOrQuotedKey(k) + " = " + cfgedit::TOMLString(v));
  }
  return Join(lines, "\n");
}

}  // namespace deck::teampack::deliver

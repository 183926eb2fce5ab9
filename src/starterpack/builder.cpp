#include "starterpack/builder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "atomicfile/atomicfile.h"
#include "bashguard/install.h"
#include "cfgedit/jsonedit.h"
#include "configapply/diff.h"
#include "starterpack/builder_internal.h"
#include "starterpack/gitfetch.h"

namespace deck::starterpack {

namespace {

constexpr size_t kMaxDiffInput = 204800;

int kindRank(std::string_view kind) {
  static constexpr std::string_view kOrder[] = {kKindTool, kKindRules, kKindSkill, kKindMCP, kKindGuard, kKindPreset};
  for (int i = 0; i < 6; ++i) {
    if (kOrder[i] == kind) return i;
  }
  return 6;
}

std::string rulesFileName(std::string_view format) {
  if (format == "quarn_md") return "QUARN.md";
  if (format == "claude_md") return "CLAUDE.md";
  if (format == "agents_md") return "AGENTS.md";
  if (format == "windsurf_rules") return ".windsurfrules";
  return ".cursorrules";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The guard put in by the hook runtime's own installer, on a private copy
// so the user's file is never touched while previewing.
Result<json::Value> guardTransform(const Env& env, const std::string& current, bool existed) {
  auto cmd = env.GuardCommand();
  if (!cmd) return Fail(cmd.error());
  tempFolder dir;
  if (auto r = dir.make("deck-pack-guard-"); !r) return Fail(r.error());
  const std::string copy = JoinPath(dir.path(), "settings.json");
  if (existed && !TrimSpace(current).empty()) {
    if (auto r = atomicfile::WriteFile(copy, current, 0600); !r) return Fail(r.error());
  }
  if (auto r = bashguard::InstallHookExec(copy, cmd->Exe, cmd->Args); !r) return Fail(r.error());
  auto back = ReadFile(copy);
  if (!back) return Fail(back.error());
  return parseJSONObject(*back);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PlanItem& v) {
  j = nlohmann::ordered_json{{"kind", v.Kind}, {"id", v.ID}, {"title", v.Title}, {"status", v.Status}};
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.Retry) j["retry"] = true;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (!v.Paths.empty()) j["paths"] = v.Paths;
}

bool isText(std::string_view s) { return ValidUTF8(s) && s.find('\0') == std::string_view::npos; }

Result<textFile> readText(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return textFile{};
    return Fail(data.error());
  }
  textFile f{std::move(*data), true, 0644};
  if (auto st = Stat(path)) f.mode = st->mode & 0777;
  if (!isText(f.text)) return Fail(Error("not a text file"));
  return f;
}

upserted upsertRulesBlock(std::string_view text, std::string_view pack_id, std::string_view body) {
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string begin = "<!-- kavra-deck:starter-pack:" + std::string(pack_id) + " begin -->";
  const std::string end = "<!-- kavra-deck:starter-pack:" + std::string(pack_id) + " end -->";
  std::string norm = ReplaceAll(ReplaceAll(body, "\r\n", "\n"), "\n", eol);
  while (!norm.empty() && (norm.back() == '\r' || norm.back() == '\n')) norm.pop_back();
  const std::string block = begin + eol + norm + eol + end;

  if (size_t b = text.find(begin); b != std::string_view::npos) {
    if (size_t e = text.find(end, b); e != std::string_view::npos) {
      std::string out = std::string(text.substr(0, b)) + block + std::string(text.substr(e + end.size()));
      const bool changed = out != text;
      return {std::move(out), changed};
    }
  }
  if (TrimSpace(text).empty()) return {block + eol, true};
  std::string out(text);
  if (endsWith(text, eol + eol)) {
    out += block + eol;
  } else if (endsWith(text, eol)) {
    out += eol + block + eol;
  } else {
    out += eol + eol + block + eol;
  }
  return {std::move(out), true};
}

Result<json::Value> parseJSONObject(std::string_view text) {
  if (TrimSpace(text).empty()) return json::Value::Object();
  auto v = json::ParseValue(text);
  if (!v) {
    if (v.error().message().find("after top-level value") != std::string::npos) {
      return Fail(Error("unexpected data after the JSON object"));
    }
    return Fail(v.error());
  }
  if (!v->is_object()) return Fail(Error("top level is not an object"));
  return std::move(*v);
}

Result<std::string> marshalJSONObject(const json::Value& obj, bool trailing_newline) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.sort_keys = true;
  o.escape_html = false;
  std::string out = json::Encode(obj, o);
  if (trailing_newline) out += "\n";
  return out;
}

json::Value deepCopy(const json::Value& v) { return v; }

merged mergeInto(json::Value& dst, const json::Value& src, const std::string& prefix) {
  merged out;
  std::vector<std::string> keys;
  for (const auto& m : src.members()) {
    if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) keys.push_back(m.key);
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    const json::Value& sv = *src.FindLast(key);
    json::Value* dv = dst.FindLast(key);
    if (!dv) {
      dst.Set(key, deepCopy(sv));
      out.added.push_back(path);
      continue;
    }
    if (sv.is_object()) {
      if (!dv->is_object()) {
        out.kept.push_back(path);
        continue;
      }
      merged sub = mergeInto(*dv, sv, path);
      out.added.insert(out.added.end(), sub.added.begin(), sub.added.end());
      out.kept.insert(out.kept.end(), sub.kept.begin(), sub.kept.end());
      continue;
    }
    if (sv.is_array()) {
      if (!dv->is_array()) {
        out.kept.push_back(path);
        continue;
      }
      bool appended = false;
      for (const auto& el : sv.items()) {
        const bool present = std::any_of(dv->items().begin(), dv->items().end(),
                                         [&](const json::Value& d) { return json::DeepEqual(d, el); });
        if (!present) {
          dv->Push(deepCopy(el));
          appended = true;
        }
      }
      if (appended) out.added.push_back(path);
      continue;
    }
    if (!json::DeepEqual(*dv, sv)) out.kept.push_back(path);
  }
  return out;
}

std::vector<std::string> missingAncestors(const std::string& path) {
  std::vector<std::string> out;
  std::string dir = ParentDir(path);
  while (true) {
    if (Lstat(dir)) break;
    out.push_back(dir);
    const std::string up = ParentDir(dir);
    if (up == dir) break;
    dir = up;
  }
  return out;
}

std::string patchSnippet(const std::vector<configapply::KeyPatch>& patches) {
  std::string out;
  for (const auto& p : patches) out += "+ " + Join(p.Path, ".") + ": " + p.Written + "\n";
  return out;
}

void builder::rules() {
  PlanItem item{std::string(kKindRules), "rules", t("助手守则", "Assistant rules"), "", "", false, "", {}};
  const std::string& body = pack.Rules.Pick(lang);
  if (settingsDir.empty() || TrimSpace(body).empty()) {
    item.Status = kStatusSkip;
    item.Reason = t("找不到这个工具的配置目录。", "Could not locate the tool's config folder.");
    add(std::move(item));
    return;
  }
  const std::string path = JoinPath(settingsDir, rulesFileName(caps.rules_format));
  item.Paths = {path};
  auto cur = readText(path);
  if (!cur) {
    item.Status = kStatusSkip;
    item.Retry = true;
    item.Reason = t("现有的规则文件读不了或不是文本，为避免弄坏已跳过：",
                    "Your existing rules file could not be read as text, so it was left alone: ") +
                  cur.error().message();
    add(std::move(item));
    return;
  }
  auto up = upsertRulesBlock(cur->text, pack.ID, body);
  if (!up.changed) {
    item.Status = kStatusKeep;
    item.Reason = t("已经写好了，无需改动。", "Already in place; nothing to change.");
    add(std::move(item));
    return;
  }
  item.Status = kStatusAdd;
  if (cur->existed) {
    item.Reason = t("追加在你原有内容的后面，你自己写的部分不会动。", "Added after your own text; what you wrote is untouched.");
  }
  addChange({path, cur->existed ? "update" : "create", cur->text, up.text, cur->existed ? cur->mode : 0644u, "", ""});
  add(std::move(item));
}

void builder::mcp() {
  if (pack.MCP.empty()) return;
  std::vector<const OfficialMCP*> entries;
  for (const auto& id : pack.MCP) {
    if (const OfficialMCP* m = OfficialMCPByID(id)) entries.push_back(m);
  }
  if (entries.empty()) return;
  auto skipAll = [&](const std::string& reason, bool retry) {
    for (const OfficialMCP* m : entries) {
      add({std::string(kKindMCP), m->ID, m->Title.Pick(lang), std::string(kStatusSkip), reason, retry, m->Source, {}});
    }
  };
  if (!caps.mcp) return skipAll(t("这个工具暂不支持这一项，已跳过。", "This tool does not support this part yet; skipped."), false);
  auto file = env.UserMCPFile(tool);
  if (!file) {
    return skipAll(t("找不到这个工具存放扩展服务的文件。", "Could not locate where the tool keeps its extension servers."),
                   false);
  }
  const NodeRuntime node = env.Node();
  if (!node.Available) {
    return skipAll(t("这一项要靠 Node 运行，但这台电脑上还没有。到「开始」页装好运行环境后再来应用。",
                     "This part runs on Node, which is not installed yet. Install the runtime from the Get Started "
                     "page, then apply again."),
                   true);
  }
  auto cur = readText(*file);
  if (!cur) {
    return skipAll(t("现有的文件读不了，为避免弄坏已跳过：", "The existing file could not be read, so it was left alone: ") +
                       cur.error().message(),
                   true);
  }
  auto obj = parseJSONObject(cur->text);
  if (!obj) {
    return skipAll(t("现有的文件格式有问题（", "The existing file is not valid JSON (") + obj.error().message() +
                       t("），为避免弄坏已跳过。", "), so it was left alone."),
                   true);
  }
  const json::Value* existing = obj->FindLast("mcpServers");
  if (existing && !existing->is_object()) {
    return skipAll(t("文件里的 mcpServers 不是预期的格式，已跳过。", "mcpServers in the file has an unexpected shape; skipped."),
                   true);
  }
  json::Value copy = deepCopy(*obj);
  json::Value servers = existing ? *existing : json::Value::Object();
  std::vector<configapply::KeyPatch> added;
  const std::string npx = node.NpxPath.empty() ? "npx" : node.NpxPath;
  for (const OfficialMCP* m : entries) {
    PlanItem item{std::string(kKindMCP), m->ID, m->Title.Pick(lang), "", "", false, m->Source, {*file}};
    if (servers.FindLast(m->Name)) {
      item.Status = kStatusKeep;
      item.Reason = t("已有同名的扩展服务，保留你的。", "A server with this name already exists; yours is kept.");
      add(std::move(item));
      continue;
    }
    json::Value args = json::Value::Array();
    std::string command = npx;
    if (env.GOOS == "windows") {
      command = "cmd";
      args.Push(json::Value::String("/c"));
      args.Push(json::Value::String(npx));
    }
    args.Push(json::Value::String("-y"));
    args.Push(json::Value::String(m->Package));
    json::Value entry = json::Value::Object();
    entry.Set("type", json::Value::String("stdio"));
    entry.Set("command", json::Value::String(command));
    entry.Set("args", std::move(args));
    configapply::KeyPatch kp;
    kp.Path = {"mcpServers", m->Name};
    kp.Written = json::Encode(entry, json::EncodeOptions{"", false, false, false});
    kp.CreatedParents = existing ? 0 : 1;
    added.push_back(std::move(kp));
    servers.Set(m->Name, std::move(entry));
    item.Status = kStatusAdd;
    item.Reason = m->Desc.Pick(lang);
    if (!node.NpxPath.empty()) item.Reason += t("（使用 Deck 自带的运行环境）", " (uses Deck's built-in runtime)");
    add(std::move(item));
  }
  if (added.empty()) return;
  copy.Set("mcpServers", std::move(servers));
  Result<std::string> text = std::string();
  if (cur->existed && !TrimSpace(cur->text).empty()) {
    // The user's own file keeps its layout: only the new keys are spliced in.
    std::vector<cfgedit::KV> sets;
    for (const auto& kp : added) sets.push_back({kp.Path, cfgedit::Encodable::Raw(kp.Written), false});
    text = cfgedit::PatchJSON(cur->text, sets);
  } else {
    text = marshalJSONObject(copy, !cur->existed || endsWith(cur->text, "\n"));
  }
  if (!text) {
    plan.Warnings.push_back(t("生成配置时出错：", "Could not render the file: ") + text.error().message());
    return;
  }
  addChange({*file, cur->existed ? "update" : "create", cur->text, *text, cur->existed ? cur->mode : 0644u, "", ""});
  auto& list = patches[*file];
  list.insert(list.end(), added.begin(), added.end());
  plan.Warnings.push_back(t("扩展服务写在助手自己的状态文件里，应用前请先关闭正在运行的助手窗口。",
                            "Extension servers live in the assistant's own state file; close any running assistant "
                            "window before applying."));
}

void builder::settingsFamily() {
  const bool wantGuard = pack.Guard;
  const bool wantPreset = pack.Preset.is_object() && pack.Preset.size() > 0;
  if (!wantGuard && !wantPreset) return;
  const std::string guardTitle = t("危险命令拦截", "Dangerous-command guard");
  const std::string presetTitle = t("安全预设：不读取密钥文件", "Safety preset: never read secret files");
  auto skipBoth = [&](const std::string& reason, bool retry) {
    if (wantGuard) add({std::string(kKindGuard), "guard", guardTitle, std::string(kStatusSkip), reason, retry, "", {}});
    if (wantPreset) {
      add({std::string(kKindPreset), "preset", t("安全预设", "Safety preset"), std::string(kStatusSkip), reason, retry,
           "", {}});
    }
  };
  if (!caps.settings) return skipBoth(t("这个工具暂不支持这一项，已跳过。", "This tool does not support this part yet; skipped."), false);
  if (settingsPath.empty()) return skipBoth(t("找不到这个工具的配置文件位置。", "Could not locate the tool's settings file."), false);
  auto cur = readText(settingsPath);
  if (!cur) {
    return skipBoth(t("现有的配置文件读不了，为避免弄坏已跳过：", "Your settings file could not be read, so it was left alone: ") +
                        cur.error().message(),
                    true);
  }
  auto before = parseJSONObject(cur->text);
  if (!before) {
    return skipBoth(t("现有的配置文件格式有问题（", "Your settings file is not valid JSON (") + before.error().message() +
                        t("），为避免弄坏已跳过。请先修好它再回来。", "), so it was left alone. Fix it first, then come back."),
                    true);
  }
  json::Value work = deepCopy(*before);
  if (wantGuard) {
    PlanItem item{std::string(kKindGuard), "guard", guardTitle, "", "", false, "", {settingsPath}};
    if (!caps.guard) {
      item.Status = kStatusSkip;
      item.Reason = t("这个工具暂不支持。", "Not supported for this tool yet.");
    } else if (auto g = guardTransform(env, cur->text, cur->existed); !g) {
      item.Status = kStatusSkip;
      item.Retry = true;
      item.Reason = t("无法准备拦截规则：", "Could not prepare the guard: ") + g.error().message();
    } else if (json::DeepEqual(*g, *before)) {
      item.Status = kStatusKeep;
      item.Reason = t("已经开启。", "Already on.");
    } else {
      item.Status = kStatusAdd;
      item.Reason = t("删库、格式化磁盘这类危险命令会被拦下。", "Commands like wiping folders or formatting disks get blocked.");
      work = std::move(*g);
    }
    add(std::move(item));
  }
  if (wantPreset) {
    PlanItem item{std::string(kKindPreset), "preset", presetTitle, "", "", false, "", {settingsPath}};
    merged m = mergeInto(work, pack.Preset, "");
    if (!m.added.empty()) {
      item.Status = kStatusAdd;
      item.Reason = t("只往你的设置里补充，不覆盖你已有的选项。", "Only adds to your settings; never overrides your options.");
    } else if (!m.kept.empty()) {
      item.Status = kStatusKeep;
      item.Reason = t("你已有自己的设置，保留不动。", "You already have your own setting; kept.");
    } else {
      item.Status = kStatusKeep;
      item.Reason = t("已经设置好了。", "Already set.");
    }
    add(std::move(item));
  }
  const bool change = cur->existed ? !json::DeepEqual(work, *before) : work.size() > 0;
  if (!change) return;
  Result<std::string> text = std::string();
  if (cur->existed && !TrimSpace(cur->text).empty()) {
    // Only the members that differ are edited; the rest of the user's file stays as written.
    text = cfgedit::PatchJSONTo(cur->text, work);
  } else {
    text = marshalJSONObject(work, !cur->existed || endsWith(cur->text, "\n"));
  }
  if (!text) {
    plan.Warnings.push_back(t("生成配置时出错：", "Could not render the settings: ") + text.error().message());
    return;
  }
  addChange({settingsPath, cur->existed ? "update" : "create", cur->text, *text, cur->existed ? cur->mode : 0600u, "", ""});
}

void builder::finish() {
  std::stable_sort(plan.Items.begin(), plan.Items.end(),
                   [](const PlanItem& a, const PlanItem& b) { return kindRank(a.Kind) < kindRank(b.Kind); });
  std::stable_sort(changes.begin(), changes.end(),
                   [](const configapply::FileChange& a, const configapply::FileChange& b) { return a.Path < b.Path; });
  std::vector<std::string> dirs;
  for (const auto& c : changes) {
    if (c.Kind != "create") continue;
    for (auto& d : missingAncestors(c.Path)) {
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
    }
  }
  std::sort(dirs.begin(), dirs.end());
  plan.CreatedDirs = std::move(dirs);
  for (auto& c : changes) {
    if (!isText(c.After) || !isText(c.Before)) {
      c.DiffSummary = Sprintf("新文件（%d 字节）", c.After.size());
      continue;
    }
    c.DiffSummary = configapply::DiffSummary(c.Before, c.After);
    if (auto it = patches.find(c.Path); it != patches.end()) {
      c.UnifiedDiff = patchSnippet(it->second);
    } else if (c.Before.size() + c.After.size() <= kMaxDiffInput) {
      c.UnifiedDiff = configapply::UnifiedDiff(c.Before, c.After, 3);
    }
  }
  plan.Change.ID = NewUUIDv4();
  plan.Change.Intent = "starter-pack:" + pack.ID;
  plan.Change.Description = pack.Title.Pick(lang);
  plan.Change.CreatedAt = FormatRFC3339(Now().Local());
  plan.Change.Changes = std::move(changes);
}

Result<built> buildFull(const Context& ctx, const std::string& tool, const std::string& lang, const Env& raw_env,
                        const StarterPack& pack) {
  builder b{withDefaults(raw_env), pack, "", {}, lang, {}, {}, {}, "", ""};
  b.plan.PackID = pack.ID;
  b.plan.PreferredTools = pack.Tools;
  auto chosen = chooseTool(tool, pack, b.env);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) {
    b.plan.NeedsTool = true;
    b.add({std::string(kKindTool), "tool", b.t("需要先安装一个支持的工具", "A supported tool must be installed first"),
           std::string(kStatusSkip),
           b.t("这个场景包需要先装好 AI 命令行工具。到「开始」页一键安装后再回来。",
               "This pack needs an AI command-line tool. Install one from the Get Started page, then come back."),
           false, "", {}});
    return built{std::move(b.plan), {}};
  }
  b.tool = *chosen;
  b.caps = profileFor(b.tool).value_or(toolreg::PackCaps{});
  b.plan.Tool = b.tool;
  b.add({std::string(kKindTool), b.tool, b.t("使用已安装的工具", "Using your installed tool"), std::string(kStatusKeep),
         b.tool, false, "", {}});
  if (auto p = b.env.ToolConfigPath(b.tool); p && !p->empty()) {
    b.settingsPath = *p;
    b.settingsDir = ParentDir(*p);
  }
  b.rules();
  if (auto r = b.skills(ctx); !r) return Fail(r.error());
  b.mcp();
  b.settingsFamily();
  b.finish();
  return built{std::move(b.plan), std::move(b.patches)};
}

}  // namespace deck::starterpack

#include "bashguard/install.h"

#include <optional>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::bashguard {

namespace {

using json::Value;

const std::vector<std::string> kShellTools = {"Bash", "PowerShell"};

// The file's bytes and its object. Missing, empty or null: an empty object.
// Anything but a plain JSON object (comments, a byte-order mark, an array) is
// an error.
struct settingsFile {
  std::string text;
  Value doc = Value::Object();
};

Result<settingsFile> readSettings(const std::string& path) {
  settingsFile out;
  if (!Exists(path) && !Lstat(path)) return out;
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  out.text = std::move(*bytes);
  if (TrimSpace(out.text).empty()) return out;
  auto v = json::ParseValue(out.text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return out;
  if (!v->is_object()) {
    return Fail(Error("json: cannot unmarshal " + std::string(v->is_array() ? "array" : "value") +
                      " into Go value of type map[string]interface {}"));
  }
  out.doc = std::move(*v);
  return out;
}

// Only the PreToolUse list changes: every other byte of the user's file (key
// order, indentation, other hooks) stays as it was.
Result<void> writePreToolUse(const std::string& path, const settingsFile& file, const Value* list) {
  std::vector<cfgedit::KV> sets;
  std::vector<cfgedit::KeyPath> dels;
  const Value* hooks = file.doc.FindLast("hooks");
  if (list == nullptr) {
    dels.push_back({"hooks", "PreToolUse"});
  } else if (hooks != nullptr && !hooks->is_object()) {
    Value fresh = Value::Object();
    fresh.Append("PreToolUse", *list);
    sets.push_back({{"hooks"}, cfgedit::Encodable(fresh)});
  } else {
    sets.push_back({{"hooks", "PreToolUse"}, cfgedit::Encodable(*list)});
  }
  auto out = cfgedit::PatchJSON(file.text, sets, dels);
  if (!out) return Fail(out.error());
  // The old bytes beside the file; a failed copy does not stop the write.
  if (auto old = ReadFile(path)) (void)atomicfile::WriteFile(path + std::string(kGuardBackupSuffix), *old, 0600);
  return atomicfile::WriteFile(path, *out, hooksmgr::SettingsMode(path));
}

bool isOurHandler(const Value& h) {
  const Value* m = h.is_object() ? h.FindLast("_kavra") : nullptr;
  return m != nullptr && m->is_string() && m->text() == kGuardMarker;
}

std::string matcherOf(const Value& group) {
  const Value* m = group.FindLast("matcher");
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

// The PreToolUse list rebuilt without guard handlers; with `handler`, it goes
// into the first group that held one and every such group is widened.
struct rebuilt {
  Value list = Value::Array();
  bool held = false;
};

rebuilt rebuildPreToolUse(const Value& pre, const Value* handler) {
  rebuilt out;
  bool placed = false;
  for (const auto& entry : pre.items()) {
    if (!entry.is_object()) {
      out.list.Push(entry);
      continue;
    }
    const Value* hooks = entry.FindLast("hooks");
    Value kept = Value::Array();
    bool held = false;
    if (hooks != nullptr && hooks->is_array()) {
      for (const auto& h : hooks->items()) {
        if (isOurHandler(h)) {
          held = true;
        } else {
          kept.Push(h);
        }
      }
    }
    if (held) out.held = true;
    if (held && handler != nullptr && !placed) {
      kept.Push(*handler);
      placed = true;
    }
    if (kept.items().empty()) continue;
    Value group = entry;
    group.Set("hooks", std::move(kept));
    if (held && handler != nullptr) group.Set("matcher", Value::String(unionMatcher(matcherOf(entry), kShellTools)));
    out.list.Push(std::move(group));
  }
  return out;
}

const Value* objectMember(const Value& v, std::string_view key) {
  const Value* m = v.FindLast(key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const Value* arrayMember(const Value& v, std::string_view key) {
  const Value* m = v.FindLast(key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

std::vector<std::string> splitMatcher(std::string_view matcher) {
  std::vector<std::string> parts;
  for (const auto& p : Split(matcher, "|")) {
    auto t = TrimSpace(p);
    if (!t.empty()) parts.emplace_back(t);
  }
  return parts;
}

bool fileExists(const std::string& path) {
  auto st = Stat(path);
  return st && !st->IsDir();
}

}  // namespace

Result<void> InstallHookExec(const std::string& path, const std::string& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return Fail(Error("hook executable required"));
  Value handler = Value::Object();
  handler.Append("type", Value::String("command"));
  handler.Append("command", Value::String(exe));
  Value a = Value::Array();
  for (const auto& s : args) a.Push(Value::String(s));
  handler.Append("args", std::move(a));
  handler.Append("_kavra", Value::String(std::string(kGuardMarker)));
  return installHandler(path, handler);
}

Result<void> installHandler(const std::string& path, const Value& handler) {
  if (path.empty()) return Fail(Error("settings path required"));
  auto file = readSettings(path);
  if (!file) {
    return Fail(Errorf("bashguard: %s already exists but isn't valid JSON, refusing to overwrite it (%w) — fix or "
                       "back up/remove the file, then retry",
                       path, file.error()));
  }
  const Value* hooks = objectMember(file->doc, "hooks");
  const Value* pre = hooks != nullptr ? arrayMember(*hooks, "PreToolUse") : nullptr;
  rebuilt r = rebuildPreToolUse(pre != nullptr ? *pre : Value::Array(), &handler);
  if (!r.held) {
    Value group = Value::Object();
    group.Append("matcher", Value::String(std::string(kGuardMatcher)));
    Value list = Value::Array();
    list.Push(handler);
    group.Append("hooks", std::move(list));
    r.list.Push(std::move(group));
  }
  // Already in place as wanted: the file is not touched.
  if (pre != nullptr && json::DeepEqual(*pre, r.list)) return {};
  return writePreToolUse(path, *file, &r.list);
}

Result<void> UninstallClaudeHook(const std::string& path) {
  auto file = readSettings(path);
  if (!file) {
    return Fail(Errorf("bashguard: %s already exists but isn't valid JSON, refusing to modify it (%w) — fix or back "
                       "up/remove the file, then retry",
                       path, file.error()));
  }
  const Value* hooks = objectMember(file->doc, "hooks");
  if (hooks == nullptr) return {};
  const Value* pre = arrayMember(*hooks, "PreToolUse");
  if (pre == nullptr) return {};
  rebuilt r = rebuildPreToolUse(*pre, nullptr);
  if (!r.held) return {};
  return writePreToolUse(path, *file, r.list.items().empty() ? nullptr : &r.list);
}

HookInstallStatus CheckClaudeHook(const std::string& path) {
  HookInstallStatus st;
  st.Tool = hookToolForSettingsPath(path);
  st.ConfigPath = path;
  auto settings = readSettings(path);
  if (!settings) {
    st.Issue = Sprintf("%s exists but isn't valid JSON (%v) — fix or back up/remove the file before enabling Bash-Guard",
                       path, settings.error());
    return st;
  }
  const Value* hooks = objectMember(settings->doc, "hooks");
  const Value* pre = hooks != nullptr ? arrayMember(*hooks, "PreToolUse") : nullptr;
  if (pre == nullptr) return st;
  for (const auto& group : pre->items()) {
    if (!group.is_object()) continue;
    const Value* list = arrayMember(group, "hooks");
    if (list == nullptr) continue;
    const Value* guard = nullptr;
    for (const auto& h : list->items()) {
      if (isOurHandler(h)) {
        guard = &h;
        break;
      }
    }
    if (guard == nullptr) continue;
    st.Installed = true;
    st.Matcher = matcherOf(group);
    if (const Value* c = guard->FindLast("command"); c != nullptr && c->is_string()) st.HookCmd = c->text();
    if (const Value* a = arrayMember(*guard, "args")) {
      for (const auto& arg : a->items()) {
        if (arg.is_string()) st.HookCmd += " " + arg.text();
      }
    }
    st.CoversPowerShell = matcherCoversAll(st.Matcher, {"PowerShell"});
    st.NeedsUpgrade = !matcherCoversAll(st.Matcher, kShellTools);
    const std::string exe = hookExecutable(st.HookCmd);
    if (!exe.empty() && !fileExists(exe)) {
      st.Issue = Sprintf(
          "守卫指向的程序已不存在（%s），当前没有在拦截；重新安装守卫即可修复 / the guard's executable is missing, "
          "re-install the guard to fix",
          exe);
      st.NeedsUpgrade = true;
    }
    return st;
  }
  return st;
}

HookExecPreview PreviewHookExec(const std::string& exe, const std::vector<std::string>& args) {
  return HookExecPreview{std::string(kGuardMatcher), exe, args};
}

bool matcherCoversAll(std::string_view matcher, const std::vector<std::string>& tools) {
  const auto t = TrimSpace(matcher);
  if (t.empty() || t == "*") return true;
  std::set<std::string> parts;
  for (const auto& p : splitMatcher(t)) parts.insert(ToLowerASCII(p));
  for (const auto& tool : tools) {
    if (!parts.contains(ToLowerASCII(tool))) return false;
  }
  return true;
}

std::string unionMatcher(std::string_view matcher, const std::vector<std::string>& tools) {
  const auto t = TrimSpace(matcher);
  if (t.empty() || t == "*") return std::string(t);
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& part) {
    if (seen.insert(ToLowerASCII(part)).second) out.push_back(part);
  };
  for (const auto& p : splitMatcher(t)) add(p);
  for (const auto& tool : tools) add(tool);
  return Join(out, "|");
}

std::string hookToolForSettingsPath(std::string_view path) {
  const std::string p = ReplaceAll(ToLowerASCII(path), "\\", "/");
  return Contains(p, "/.quarn/") ? "quarn" : "claude";
}

std::string hookExecutable(std::string_view command) {
  std::string_view c = TrimSpace(command);
  if (c.empty()) return {};
  std::string_view prog = c;
  if (c.front() == '"') {
    const size_t close = c.find('"', 1);
    if (close != std::string_view::npos) prog = c.substr(1, close - 1);
  } else if (const size_t cut = c.find(" --"); cut != std::string_view::npos) {
    prog = c.substr(0, cut);
  }
  if (prog.find('/') == std::string_view::npos && prog.find('\\') == std::string_view::npos) return {};
  return std::string(prog);
}

}  // namespace deck::bashguard

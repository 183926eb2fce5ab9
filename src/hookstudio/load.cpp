/*
 * Reads hook settings from an ordered list of sources and gathers the hook sets, load errors and
 * resulting policy in one snapshot. LoadWith lists the sources from user through project and local
 * to managed, and readSettingsFile turns each path into a hook set plus its parsed top-level
 * object. Those objects fill the enabled-plugins map, which must be complete before plugin hooks
 * are loaded with it; the policy is computed last, from the finished sets. classifyManaged stands
 * apart: it takes a handler already loaded and compares its program with this one's path.
 */
#include "hookstudio/load.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

namespace {

FileReader orReal(const FileReader& read) {
  if (read) return read;
  return [](std::string_view p) { return ReadFile(p); };
}

// Both separators count on any system: C:\Deck\deck.exe gives deck.exe, and a path that ends in a
// separator gives an empty name.
std::string baseName(std::string_view p) {
  const size_t at = p.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

std::optional<Json> decode(std::string_view raw) {
  auto v = json::Unmarshal(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A list of strings as a decoder reads it: null is an empty list.
std::optional<std::vector<std::string>> stringList(std::string_view raw) {
  auto v = decode(raw);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : *v) {
    // A null item becomes an empty string, while any other non-string, such as the 5 in ["a", 5],
    // rejects the whole list instead of shortening it.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<bool> boolValue(std::string_view raw) {
  auto v = decode(raw);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

LoadError readFailed(std::string_view scope, std::string_view path, const Error& err) {
  return makeLoadError("read-failed", scope, path, "读取失败:" + err.message(), err.message());
}

}  // namespace

std::string hashBytes(std::string_view bytes) { return Sha256Hex(bytes); }

Result<FileHash> fileHash(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) {
    // A missing file is an answer, not a failure: the hash stays empty and exists stays false.
    // Other read errors go to the caller.
    if (Is(data.error(), ErrNotExist())) return FileHash{};
    return Fail(data.error());
  }
  return FileHash{hashBytes(*data), true};
}

LoadError makeLoadError(std::string code, std::string_view scope, std::string_view file, std::string message,
                        std::string detail) {
  LoadError e;
  e.Code = std::move(code);
  e.Scope = std::string(scope);
  e.File = std::string(file);
  e.Message = std::move(message);
  e.Detail = std::move(detail);
  return e;
}

LoadError parseErr(std::string_view scope, std::string_view path, std::string_view content, const Error& err) {
  LoadError e = makeLoadError("invalid-json", scope, path, "JSON 格式错误:" + err.message(), err.message());
  // The position is looked up in content, so it has to be the same text the parser was given, with
  // the byte-order mark already cut. An error without a position keeps the shorter message.
  if (auto pos = oj::jsonErrorPos(content, err)) {
    e.Line = static_cast<int64_t>(pos->line);
    e.Col = static_cast<int64_t>(pos->col);
    e.Message = Sprintf("JSON 格式错误(第 %d 行第 %d 列):%s", e.Line, e.Col, err.message());
  }
  return e;
}

void applyPolicyKeys(HookSet& set, const oj::object& top) {
  // A value that is present but not a boolean leaves the optional empty, so computePolicy treats
  // it like an absent key.
  if (auto v = top.get("disableAllHooks")) set.DisableAllHooks = boolValue(*v);
  if (auto v = top.get("allowManagedHooksOnly")) set.AllowManagedHooksOnly = boolValue(*v);
  if (auto v = top.get("allowedHttpHookUrls")) {
    // A null value decodes to an empty list and still sets the flag, which keeps a present but
    // empty allowlist distinct from an absent one. A value of the wrong shape leaves both fields
    // untouched.
    if (auto list = stringList(*v)) {
      set.AllowedHTTPHookURLs = *list;
      set.HasHTTPAllowlist = true;
    }
  }
  if (auto v = top.get("httpHookAllowedEnvVars")) {
    if (auto list = stringList(*v)) {
      set.HTTPHookAllowedEnvVars = *list;
      set.HasHTTPEnvAllowlist = true;
    }
  }
}

void mergeEnabledPlugins(EnabledPlugins& enabled, const oj::object& top) {
  auto raw = top.get("enabledPlugins");
  if (!raw) return;
  auto v = decode(*raw);
  if (!v || !v->is_object()) return;
  // All values are checked before any is written: one non-boolean, as in {"a": true, "b": "x"},
  // drops this whole map, and enabled keeps what earlier files put there.
  for (const auto& [k, val] : v->items())
    if (!val.is_boolean()) return;
  for (const auto& [k, val] : v->items()) enabled[k] = val.get<bool>();
}

Policy computePolicy(const std::vector<HookSet>& sets) {
  Policy p;
  // Walking scope by scope makes the result independent of how scopes are ordered in sets. Within
  // one scope the list order counts, so a later drop-in overrides an earlier one. Plugin sets
  // match none of these scopes and contribute nothing.
  for (std::string_view scope : {kScopeUser, kScopeProject, kScopeLocal, kScopeManaged}) {
    for (const auto& s : sets) {
      if (s.Scope != scope) continue;
      if (s.DisableAllHooks) {
        // The last set with a value decides, and a false also clears the name: user true followed
        // by local false ends with hooks enabled and DisabledBy empty.
        p.DisableAllHooks = *s.DisableAllHooks;
        p.DisabledBy = *s.DisableAllHooks ? s.Scope : "";
      }
      if (scope == kScopeManaged && s.AllowManagedHooksOnly) p.AllowManagedHooksOnly = *s.AllowManagedHooksOnly;
      if (s.HasHTTPAllowlist) {
        // Unlike the switches, allowlists add up across scopes, and repeated entries are kept.
        p.HasHTTPAllowlist = true;
        p.AllowedHTTPHookURLs.insert(p.AllowedHTTPHookURLs.end(), s.AllowedHTTPHookURLs.begin(),
                                     s.AllowedHTTPHookURLs.end());
      }
      if (s.HasHTTPEnvAllowlist) {
        p.HasHTTPEnvAllowlist = true;
        p.HTTPHookAllowedEnvVars.insert(p.HTTPHookAllowedEnvVars.end(), s.HTTPHookAllowedEnvVars.begin(),
                                        s.HTTPHookAllowedEnvVars.end());
      }
    }
  }
  return p;
}

SettingsRead readSettingsFile(const FileReader& read, std::string_view scope, std::string_view path) {
  SettingsRead out;
  HookSet& set = out.set;
  set.Scope = std::string(scope);
  set.File = std::string(path);
  set.ReadOnly = !Writable(scope);
  // This moves out away, and set refers into it, so callers must return the result at once.
  auto fail = [&](LoadError e) {
    set.ParseError = e;
    out.err = std::move(e);
    return std::move(out);
  };
  auto data = orReal(read)(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist())) return out;
    return fail(readFailed(scope, path, data.error()));
  }
  set.Exists = true;
  // The hash is taken from the raw bytes, before the byte-order mark is cut, so it equals what
  // fileHash gives for the same unchanged file.
  set.Hash = hashBytes(*data);
  const std::string_view body = oj::stripBOM(*data);
  if (oj::trimSpace(body).empty()) return out;
  // Syntax is checked first, so that a parseObject failure below can be reported as a wrong
  // top-level kind.
  if (auto bad = oj::validateJSON(body)) return fail(parseErr(scope, path, body, *bad));
  auto top = oj::parseObject(body);
  if (!top) {
    LoadError e = makeLoadError("not-object", scope, path, "设置文件的顶层必须是 JSON 对象");
    e.Line = 1;
    e.Col = 1;
    return fail(std::move(e));
  }
  applyPolicyKeys(set, *top);
  // Stored before hooks are decoded, so a bad hooks value does not cost the file its
  // enabledPlugins.
  out.top = *top;
  if (auto hooks = top->get("hooks"); hooks && !oj::trimSpace(*hooks).empty() && oj::trimSpace(*hooks) != "null") {
    auto decoded = decodeHooks(*hooks);
    if (!decoded) {
      return fail(makeLoadError("hooks-not-object", scope, path, "hooks 必须是对象(事件名 → matcher 组数组)"));
    }
    set.Events = std::move(decoded->events);
    set.EventOrder = std::move(decoded->order);
  }
  return out;
}

std::vector<std::string> managedDropIns(const DirLister& list, std::string_view managedPath) {
  const std::string dir = JoinPath(ParentDir(managedPath), "managed-settings.d");
  auto entries = list ? list(dir) : ListDir(dir);
  std::vector<std::string> names;
  // A folder that is absent or cannot be listed gives no drop-ins and no load error.
  if (!entries) return names;
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.starts_with(".") || !e.name.ends_with(".json")) continue;
    names.push_back(e.name);
  }
  // The sort fixes precedence, because later files override earlier ones. It compares characters,
  // not numbers: 10.json comes before 9.json.
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = JoinPath(dir, n);
  return names;
}

std::string DefaultPluginsRoot(std::string_view userSettingsPath) {
  // A non-empty variable wins even without a user settings path; one that is set but empty is
  // ignored.
  if (auto v = Getenv("CLAUDE_CODE_PLUGIN_CACHE_DIR"); v && !v->empty()) return *v;
  if (userSettingsPath.empty()) return {};
  return JoinPath(ParentDir(userSettingsPath), "plugins");
}

std::string ManagedSettingsPathFor(std::string_view goos) {
  if (goos == "windows") return "C:\\Program Files\\ClaudeCode\\managed-settings.json";
  if (goos == "darwin") return "/Library/Application Support/ClaudeCode/managed-settings.json";
  return "/etc/claude-code/managed-settings.json";
}

Snapshot LoadWith(const LoadSources& src, const FileReader& read, const DirLister& list, const ClockFn& clock) {
  const FileReader reader = orReal(read);
  Snapshot snap;
  snap.ProjectDir = src.ProjectDir;
  snap.Platform = src.Layout.Platform;
  snap.LoadedAt = FormatRFC3339Nano((clock ? clock() : Now()).Local());

  struct Source {
    std::string_view scope;
    std::string path;
  };
  std::vector<Source> sources{{kScopeUser, src.UserSettingsPath}};
  if (!src.ProjectDir.empty()) {
    const std::string dir = JoinPath(src.ProjectDir, src.Layout.ProjectConfigDir);
    sources.push_back({kScopeProject, JoinPath(dir, "settings.json")});
    sources.push_back({kScopeLocal, JoinPath(dir, "settings.local.json")});
  }
  if (!src.ManagedSettingsPath.empty()) {
    sources.push_back({kScopeManaged, src.ManagedSettingsPath});
    for (auto& p : managedDropIns(list, src.ManagedSettingsPath)) sources.push_back({kScopeManaged, std::move(p)});
  }

  EnabledPlugins enabled;
  for (const auto& s : sources) {
    if (s.path.empty()) continue;
    auto r = readSettingsFile(reader, s.scope, s.path);
    if (r.err) snap.Errors.push_back(*r.err);
    // A managed file that is missing or unreadable leaves no set, though a read error has been
    // recorded above. In the other scopes a missing file still shows up as a set with Exists
    // false.
    if (s.scope == kScopeManaged && !r.set.Exists) continue;
    if (r.top) mergeEnabledPlugins(enabled, *r.top);
    snap.Sets.push_back(std::move(r.set));
  }

  const std::string root = src.PluginsRoot.empty() ? DefaultPluginsRoot(src.UserSettingsPath) : src.PluginsRoot;
  // A root of "-" turns plugin loading off, while an empty one has already been replaced by the
  // default.
  if (!root.empty() && root != "-") {
    auto plugins = loadPluginHooks(reader, root, src.ProjectDir, enabled);
    for (auto& s : plugins.sets) snap.Sets.push_back(std::move(s));
    for (auto& e : plugins.errors) snap.Errors.push_back(std::move(e));
  }
  snap.Policy = computePolicy(snap.Sets);
  return snap;
}

bool samePathFor(std::string_view goos, std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::string ca = cleanPathFor(goos, a), cb = cleanPathFor(goos, b);
  if (goos == "windows") return ToLowerASCII(ca) == ToLowerASCII(cb);
  return ca == cb;
}

ManagedClass classifyManaged(const Handler& h, std::string_view exePath, const Env& env) {
  if (h.Type != "command") return {};
  std::string marker;
  if (auto obj = oj::parseObject(h.Raw); obj && obj->get("_kavra")) marker = "bashguard";
  std::string program;
  std::vector<std::string> args;
  if (h.Args) {
    // With Args present, Command is the program path as it stands, spaces included; without them
    // it is a shell line that has to be split.
    program = h.Command;
    args = *h.Args;
  } else {
    auto words = splitCommand(h.Command);
    if (!words.empty()) {
      program = words.front();
      args.assign(words.begin() + 1, words.end());
    }
  }
  std::string kind;
  for (const auto& a : args) {
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"--hook", "bridge"},
                              {"--bashguard", "bashguard"}}) {
      // The flag must end here or go on with =, so --hook=Stop matches and --hooks does not. A
      // later match overwrites kind, so the last flag decides.
      if (a == key || (a.starts_with(key) && a.size() > key.size() && a[key.size()] == '='))
        kind = std::string(value);
    }
  }
  if (!kind.empty() && !exePath.empty()) {
    if (samePathFor(env.GOOS, program, exePath)) return {kind, false};
    // A copy of this program elsewhere (file names compare by the system's rules).
    const std::string a = baseName(program), b = baseName(exePath);
    const bool sameName = env.GOOS == "windows" ? ToLowerASCII(a) == ToLowerASCII(b) : a == b;
    // Same file name at another path: stale tells that nothing exists there any more. With a
    // different name the flag is disregarded and the marker below decides.
    if (sameName) return {kind, !env.exists(program)};
  }
  if (!marker.empty()) return {marker, false};
  return {};
}

}  // namespace deck::hookstudio

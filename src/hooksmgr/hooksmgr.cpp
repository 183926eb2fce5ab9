#include "hooksmgr/hooksmgr.h"

#include <algorithm>
#include <map>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/jsontree.h"

namespace deck::hooksmgr {

namespace {

using json::Kind;
using json::Value;

// Members by name, the last of duplicates winning, in byte order of names:
// the order every object of this package is written in.
using Members = std::map<std::string, Value>;

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Error typeError(const Value& v, std::string_view target) {
  return Errorf("json: cannot unmarshal %s into Go value of type %s", kindName(v), target);
}

Members membersOf(const Value& v) {
  Members m;
  for (const auto& mem : v.members()) m.insert_or_assign(mem.key, mem.value);
  return m;
}

Value objectOf(const Members& m) {
  Value out = Value::Object();
  for (const auto& [k, v] : m) out.Append(k, v);
  return out;
}

// A generic value as a decoded map would hold it: duplicates collapsed to
// the last, members sorted, number literals kept as written.
Value canonical(const Value& v) {
  if (v.is_array()) {
    Value out = Value::Array();
    for (const auto& item : v.items()) out.Push(canonical(item));
    return out;
  }
  if (!v.is_object()) return v;
  Members m;
  for (const auto& mem : v.members()) m.insert_or_assign(mem.key, canonical(mem.value));
  return objectOf(m);
}

struct commandHook {
  std::string Type;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  bool Async = false;
  int64_t Timeout = 0;
  std::string Kavra;
  Members knownRaw;  // known members whose values did not decode
  Members others;

  bool managed() const { return Kavra == kManagedMarker; }
};

struct eventBlock {
  std::string Matcher;
  std::vector<commandHook> Hooks;
  Members others;
};

// Event name to matcher groups, in byte order of the names.
using Events = std::map<std::string, std::vector<eventBlock>>;

// A string member: null leaves the field empty, another kind does not decode.
bool takeString(Members& m, const std::string& key, std::string& field, Members& raw) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  if (it->second.is_string()) {
    field = it->second.text();
  } else if (!it->second.is_null()) {
    raw[key] = it->second;
  }
  m.erase(it);
  return true;
}

Result<commandHook> decodeHandler(const Value& v) {
  commandHook h;
  if (v.is_null()) return h;
  if (!v.is_object()) return Fail(typeError(v, "map[string]json.RawMessage"));
  Members m = membersOf(v);
  takeString(m, "type", h.Type, h.knownRaw);
  takeString(m, "command", h.Command, h.knownRaw);
  if (auto it = m.find("args"); it != m.end()) {
    const Value& a = it->second;
    if (a.is_array()) {
      std::vector<std::string> args;
      bool ok = true;
      for (const auto& item : a.items()) {
        if (item.is_string()) {
          args.push_back(item.text());
        } else if (item.is_null()) {
          args.emplace_back();
        } else {
          ok = false;
          break;
        }
      }
      if (ok) {
        h.Args = std::move(args);
      } else {
        h.knownRaw["args"] = a;
      }
    } else if (!a.is_null()) {
      h.knownRaw["args"] = a;
    }
    m.erase(it);
  }
  if (auto it = m.find("async"); it != m.end()) {
    if (it->second.is_bool()) {
      h.Async = it->second.boolean();
    } else if (!it->second.is_null()) {
      h.knownRaw["async"] = it->second;
    }
    m.erase(it);
  }
  if (auto it = m.find("timeout"); it != m.end()) {
    // Only a whole number is a time-out; 2.5 or "5" stays as written.
    std::optional<int64_t> n = it->second.is_number() ? it->second.Int64() : std::nullopt;
    if (n) {
      h.Timeout = *n;
    } else if (!it->second.is_null()) {
      h.knownRaw["timeout"] = it->second;
    }
    m.erase(it);
  }
  takeString(m, "_kavra", h.Kavra, h.knownRaw);
  h.others = std::move(m);
  return h;
}

Value encodeHandler(const commandHook& h) {
  Members m = h.others;
  m["type"] = Value::String(h.Type);
  if (!h.Command.empty() || h.Type == "command" || h.Type.empty()) m["command"] = Value::String(h.Command);
  if (h.Args) {
    Value a = Value::Array();
    for (const auto& s : *h.Args) a.Push(Value::String(s));
    m["args"] = std::move(a);
  }
  if (h.Async) m["async"] = Value::Bool(true);
  if (h.Timeout != 0) m["timeout"] = Value::Int(h.Timeout);
  if (!h.Kavra.empty()) m["_kavra"] = Value::String(h.Kavra);
  for (const auto& [k, v] : h.knownRaw) m[k] = v;
  return objectOf(m);
}

Result<eventBlock> decodeGroup(const Value& v) {
  eventBlock g;
  if (v.is_null()) return g;
  if (!v.is_object()) return Fail(typeError(v, "map[string]json.RawMessage"));
  Members m = membersOf(v);
  if (auto it = m.find("matcher"); it != m.end()) {
    if (it->second.is_string()) {
      g.Matcher = it->second.text();
    } else if (!it->second.is_null()) {
      return Fail(Errorf("matcher: %w", typeError(it->second, "string")));
    }
    m.erase(it);
  }
  if (auto it = m.find("hooks"); it != m.end()) {
    if (it->second.is_array()) {
      for (const auto& item : it->second.items()) {
        auto h = decodeHandler(item);
        if (!h) return Fail(Errorf("hooks: %w", h.error()));
        g.Hooks.push_back(std::move(*h));
      }
    } else if (!it->second.is_null()) {
      return Fail(Errorf("hooks: %w", typeError(it->second, "[]hooksmgr.commandHook")));
    }
    m.erase(it);
  }
  g.others = std::move(m);
  return g;
}

Value encodeGroup(const eventBlock& g) {
  Members m = g.others;
  if (!g.Matcher.empty()) m["matcher"] = Value::String(g.Matcher);
  Value hooks = Value::Array();
  for (const auto& h : g.Hooks) hooks.Push(encodeHandler(h));
  m["hooks"] = std::move(hooks);
  return objectOf(m);
}

Result<Events> decodeEvents(const Value& hooks) {
  Events ev;
  if (hooks.is_null()) return ev;
  if (!hooks.is_object()) return Fail(typeError(hooks, "map[string][]hooksmgr.eventBlock"));
  for (const auto& [name, list] : membersOf(hooks)) {
    std::vector<eventBlock> groups;
    if (list.is_array()) {
      for (const auto& item : list.items()) {
        auto g = decodeGroup(item);
        if (!g) return Fail(g.error());
        groups.push_back(std::move(*g));
      }
    } else if (!list.is_null()) {
      return Fail(typeError(list, "[]hooksmgr.eventBlock"));
    }
    ev[name] = std::move(groups);
  }
  return ev;
}

// Events that still have a group, as the hooks object.
Value encodeEvents(const Events& ev) {
  Value out = Value::Object();
  for (const auto& [name, groups] : ev) {
    if (groups.empty()) continue;
    Value list = Value::Array();
    for (const auto& g : groups) list.Push(encodeGroup(g));
    out.Append(name, std::move(list));
  }
  return out;
}

bool anyGroups(const Events& ev) {
  return std::ranges::any_of(ev, [](const auto& e) { return !e.second.empty(); });
}

std::vector<Entry> flatten(const Events& ev) {
  std::vector<Entry> out;
  for (const auto& [name, groups] : ev) {
    for (const auto& g : groups) {
      for (const auto& h : g.Hooks) {
        Entry e;
        e.Event = name;
        e.Matcher = g.Matcher;
        e.Command = h.Command;
        if (h.Args) e.Args = *h.Args;
        e.Async = h.Async;
        e.Timeout = h.Timeout;
        e.Managed = h.managed();
        out.push_back(std::move(e));
      }
    }
  }
  std::ranges::stable_sort(out, [](const Entry& a, const Entry& b) {
    return std::tie(a.Event, a.Matcher, a.Command) < std::tie(b.Event, b.Matcher, b.Command);
  });
  return out;
}

commandHook newHandler(const std::string& command, const std::vector<std::string>& args, bool async,
                       int64_t timeout) {
  commandHook h;
  h.Type = "command";
  h.Command = command;
  if (!args.empty()) h.Args = args;
  h.Async = async;
  h.Timeout = timeout;
  return h;
}

// Same arguments; no list and an empty list are the same.
bool sameArgs(const commandHook& h, const std::vector<std::string>& args) {
  static const std::vector<std::string> none;
  return (h.Args ? *h.Args : none) == args;
}

bool matchesKey(const commandHook& h, const std::string& command, const std::optional<std::vector<std::string>>& args) {
  if (h.Command != command) return false;
  return !args || sameArgs(h, *args);
}

// Removes the matching handlers from the event's groups with exactly that
// matcher; emptied groups go. The count removed, or the managed refusal.
Result<int> removeFrom(std::vector<eventBlock>& groups, const std::string& matcher, const std::string& command,
                       const std::optional<std::vector<std::string>>& args) {
  int removed = 0;
  std::vector<eventBlock> kept;
  for (auto& g : groups) {
    if (g.Matcher != matcher) {
      kept.push_back(std::move(g));
      continue;
    }
    std::vector<commandHook> left;
    int here = 0;
    for (auto& h : g.Hooks) {
      if (matchesKey(h, command, args)) {
        if (h.managed()) return Fail(ErrManagedHook());
        ++here;
      } else {
        left.push_back(std::move(h));
      }
    }
    removed += here;
    if (here > 0 && left.empty()) continue;
    g.Hooks = std::move(left);
    kept.push_back(std::move(g));
  }
  groups = std::move(kept);
  return removed;
}

// ---- file operations ----

struct fileDoc {
  std::string text;  // the file's bytes, empty when it is missing
  Value root;        // canonical
  Events events;
  bool hasHooks = false;
};

Result<fileDoc> readFileDoc(const std::string& path, bool missingIsEmpty) {
  fileDoc d;
  if (missingIsEmpty && !Stat(path)) {
    d.root = Value::Object();
    return d;
  }
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Errorf("hooksmgr: read %s: %w", path, bytes.error()));
  d.text = *bytes;
  auto parsed = json::ParseValue(*bytes);
  if (!parsed) return Fail(Errorf("hooksmgr: %s is not valid JSON: %w", path, parsed.error()));
  if (parsed->is_null()) {
    d.root = Value::Object();
  } else if (!parsed->is_object()) {
    return Fail(Errorf("hooksmgr: %s is not valid JSON: %w", path,
                       typeError(*parsed, "map[string]interface {}")));
  } else {
    d.root = canonical(*parsed);
  }
  if (const Value* hooks = d.root.Find("hooks"); hooks != nullptr && !hooks->is_null()) {
    d.hasHooks = true;
    auto ev = decodeEvents(*hooks);
    if (!ev) return Fail(Errorf("hooksmgr: parse hooks block: %w", ev.error()));
    d.events = std::move(*ev);
  }
  return d;
}

// Writes the one event that changed into the file; every other byte of the
// user's file (key order, indentation, the other events) stays as it was.
Result<void> rewriteEvent(const std::string& path, const fileDoc& d, const std::string& event) {
  std::vector<cfgedit::KV> sets;
  std::vector<cfgedit::KeyPath> dels;
  const Value* hooks = d.root.Find("hooks");
  auto it = d.events.find(event);
  const bool keep = it != d.events.end() && !it->second.empty();
  if (hooks == nullptr || hooks->is_null()) {
    // No hooks object to edit in place: it is made with the one event.
    sets.push_back({{"hooks"}, cfgedit::Encodable(encodeEvents(d.events))});
  } else if (keep) {
    Value list = Value::Array();
    for (const auto& g : it->second) list.Push(encodeGroup(g));
    sets.push_back({{"hooks", event}, cfgedit::Encodable(list)});
  } else {
    dels.push_back({"hooks", event});
  }
  auto out = cfgedit::PatchJSON(d.text, sets, dels);
  if (!out) return Fail(Errorf("hooksmgr: %s is not valid JSON: %w", path, out.error()));
  auto w = atomicfile::WriteFile(path, *out, SettingsMode(path));
  if (!w) return Fail(w.error());
  return {};
}

// ---- byte operations ----

Result<Events> readContentEvents(std::string_view content, bool* hasHooks) {
  if (hasHooks) *hasHooks = false;
  const std::string blanked = cfgedit::ToJSON(content);
  if (TrimSpace(blanked).empty()) return Events{};
  auto parsed = json::ParseValue(blanked);
  if (!parsed) return Fail(Errorf("hooksmgr: 设置文件不是合法的 JSON 对象: %w", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(Errorf("hooksmgr: 设置文件不是合法的 JSON 对象: %w", typeError(*parsed, "map[string]json.RawMessage")));
  }
  const Value* hooks = parsed->FindLast("hooks");
  if (hooks == nullptr || hooks->is_null()) return Events{};
  if (hasHooks) *hasHooks = true;
  auto ev = decodeEvents(*hooks);
  if (!ev) return Fail(Errorf("hooksmgr: 解析 hooks 块失败: %w", ev.error()));
  return std::move(*ev);
}

Result<std::string> writeEvents(std::string_view content, const Events& ev) {
  if (anyGroups(ev)) {
    const std::string raw = json::Encode(encodeEvents(ev));
    return cfgedit::PatchJSON(content, {cfgedit::KV{{"hooks"}, cfgedit::Encodable::Raw(raw), true}});
  }
  return cfgedit::PatchJSON(content, {}, {{"hooks"}});
}

}  // namespace

std::string EncodeSettings(const json::Value& doc) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(canonical(doc), opts);
}

uint32_t SettingsMode(const std::string& path) {
  auto st = Stat(path);
  return st ? (st->mode & 0777) : 0600;
}

const Error& ErrManagedHook() {
  static const Error& e = *new Error("hooksmgr: refusing to remove a Deck-managed hook");
  return e;
}

std::vector<std::string> EventNames() {
  return {"PreToolUse", "PostToolUse", "Stop", "Notification", "UserPromptSubmit", "SessionStart", "SessionEnd",
          "PreCompact"};
}

std::string BackupPath(std::string_view settings_path) {
  return std::string(settings_path) + std::string(kBackupSuffix);
}

Result<std::vector<Entry>> List(const std::string& path) {
  auto d = readFileDoc(path, true);
  if (!d) return Fail(d.error());
  return flatten(d->events);
}

Result<void> Add(const std::string& path, const std::string& event, const std::string& matcher,
                 const std::string& command, const std::vector<std::string>& args, bool async, int64_t timeout) {
  if (event.empty() || command.empty()) return Fail(Error("hooksmgr: event and command are required"));
  auto d = readFileDoc(path, true);
  if (!d) return Fail(d.error());
  auto& groups = d->events[event];
  auto g = std::ranges::find_if(groups, [&](const eventBlock& b) { return b.Matcher == matcher; });
  if (g != groups.end()) {
    g->Hooks.push_back(newHandler(command, args, async, timeout));
  } else {
    eventBlock b;
    b.Matcher = matcher;
    b.Hooks.push_back(newHandler(command, args, async, timeout));
    groups.push_back(std::move(b));
  }
  return rewriteEvent(path, *d, event);
}

Result<void> Remove(const std::string& path, const std::string& event, const std::string& matcher,
                    const std::string& command, const std::optional<std::vector<std::string>>& args) {
  auto d = readFileDoc(path, false);
  if (!d) return Fail(d.error());
  if (!d->hasHooks) return Fail(Error("hooksmgr: no hooks configured"));
  auto it = d->events.find(event);
  if (it == d->events.end()) return Fail(Errorf("hooksmgr: event %q not found", event));
  auto removed = removeFrom(it->second, matcher, command, args);
  if (!removed) return Fail(removed.error());
  if (*removed == 0) return Fail(Error("hooksmgr: hook not found"));
  return rewriteEvent(path, *d, event);
}

Result<void> Snapshot(const std::string& path) {
  if (!Stat(path)) return {};
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Errorf("hooksmgr: read %s: %w", path, bytes.error()));
  auto w = atomicfile::WriteFile(BackupPath(path), *bytes, 0600);
  if (!w) return Fail(w.error());
  return {};
}

Result<void> Restore(const std::string& path) {
  const std::string bak = BackupPath(path);
  if (!Stat(bak)) return Fail(Error("hooksmgr: no snapshot to restore"));
  auto saved = ReadFile(bak);
  if (!saved) return Fail(Errorf("hooksmgr: read %s: %w", bak, saved.error()));
  if (auto ok = cfgedit::PatchJSON(*saved, {}); !ok) {
    return Fail(Errorf("hooksmgr: %s is not valid JSON: %w", bak, ok.error()));
  }
  const bool exists = Stat(path).has_value();
  std::string current;
  if (exists) {
    auto now = ReadFile(path);
    if (!now) return Fail(Errorf("hooksmgr: read %s: %w", path, now.error()));
    current = std::move(*now);
  }
  // Only the hooks value goes back: env, statusLine and permission changes
  // made since the snapshot stay.
  const auto hooks = cfgedit::GetJSON(*saved, {"hooks"});
  if (!hooks && !exists) return {};
  std::vector<cfgedit::KV> sets;
  std::vector<cfgedit::KeyPath> dels;
  if (hooks) {
    sets.push_back(cfgedit::KV{{"hooks"}, cfgedit::Encodable::Raw(*hooks), true});
  } else {
    dels.push_back({"hooks"});
  }
  auto out = cfgedit::PatchJSON(current, sets, dels);
  if (!out) return Fail(Errorf("hooksmgr: %s is not valid JSON: %w", path, out.error()));
  if (exists && *out == current) return {};
  auto w = atomicfile::WriteFile(path, *out, SettingsMode(path));
  if (!w) return Fail(w.error());
  return {};
}

Result<std::vector<Entry>> RenderList(std::string_view content) {
  auto ev = readContentEvents(content, nullptr);
  if (!ev) return Fail(ev.error());
  return flatten(*ev);
}

Result<std::string> RenderAdd(std::string_view content, const std::vector<Entry>& entries) {
  auto ev = readContentEvents(content, nullptr);
  if (!ev) return Fail(ev.error());
  for (const auto& e : entries) {
    if (e.Event.empty() || e.Command.empty()) return Fail(Error("hooksmgr: event and command are required"));
    auto& groups = (*ev)[e.Event];
    auto g = std::ranges::find_if(groups, [&](const eventBlock& b) { return b.Matcher == e.Matcher; });
    if (g == groups.end()) {
      eventBlock b;
      b.Matcher = e.Matcher;
      b.Hooks.push_back(newHandler(e.Command, e.Args, e.Async, e.Timeout));
      groups.push_back(std::move(b));
      continue;
    }
    auto h = std::ranges::find_if(g->Hooks, [&](const commandHook& c) { return c.Command == e.Command && sameArgs(c, e.Args); });
    if (h == g->Hooks.end()) {
      g->Hooks.push_back(newHandler(e.Command, e.Args, e.Async, e.Timeout));
    } else if (!h->managed()) {
      h->Async = e.Async;
      h->Timeout = e.Timeout;
    }
  }
  return writeEvents(content, *ev);
}

Result<std::string> RenderRemove(std::string_view content, const std::vector<Key>& keys) {
  bool hasHooks = false;
  auto ev = readContentEvents(content, &hasHooks);
  if (!ev) return Fail(ev.error());
  if (!hasHooks) return std::string(content);
  for (const auto& k : keys) {
    auto it = ev->find(k.Event);
    if (it == ev->end()) continue;
    auto removed = removeFrom(it->second, k.Matcher, k.Command, k.Args);
    if (!removed) return Fail(removed.error());
  }
  return writeEvents(content, *ev);
}

}  // namespace deck::hooksmgr

/*
 * Turns the text of a settings file's hooks value into events, matcher groups and handlers, and an
 * edited handler back into text. decodeHooks calls decodeGroup, which calls decodeHandler; faults
 * below the top level are recorded on the results instead of stopping the load. A handler goes out
 * through ToJson, comes back through HandlerFromJson, and encodeHandler merges it into the file's
 * own text, asking handlerFieldValue for the new value of each known key. The key list, the field
 * kinds and the field lookups must agree, since both directions rely on them.
 */
#include "hookstudio/model.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/rawjson.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

namespace {

// Drops the parse error: callers need to know just that the text has no value.
std::optional<json::Value> Decode(std::string_view raw) {
  auto v = json::ParseValue(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> AsString(std::string_view raw) {
  auto v = Decode(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

// A list of strings as a decoder reads it: null is an empty list, a null
// element an empty string.
std::optional<std::vector<std::string>> AsStrings(std::string_view raw) {
  auto v = Decode(raw);
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : v->items()) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.text());
    } else {
      // One element of another kind rejects the whole list, so callers don't get a shortened one.
      return std::nullopt;
    }
  }
  return out;
}

// A map of strings to strings; the last of a repeated key counts.
std::optional<std::map<std::string, std::string>> AsStringMap(std::string_view raw) {
  auto v = Decode(raw);
  if (!v) return std::nullopt;
  std::map<std::string, std::string> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  for (const auto& m : v->members()) {
    if (m.value.is_null()) {
      out[m.key];
    } else if (m.value.is_string()) {
      out[m.key] = m.value.text();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string Compact(const Json& j) { return oj::marshalNoEscape(j); }

// The standard re-encoding: members sorted, numbers as doubles, strings re-escaped.
std::optional<std::string> Canonical(std::string_view raw) {
  auto j = json::Unmarshal(raw);
  if (!j) return std::nullopt;
  json::MarshalOptions opts;
  opts.indent = "";
  opts.sort_keys = true;
  // Makes "30.0" and "30" the same text, which sameJSON needs to leave a number as the file spells
  // it.
  opts.float64_numbers = true;
  return json::Marshal(*j, opts);
}

// Text that does not parse becomes JSON null, so a broken value cannot stop a whole record from
// being sent.
Json RawToJson(std::string_view raw) {
  auto j = json::Unmarshal(raw);
  return j ? *j : Json(nullptr);
}

Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The Put overloads leave the key out when the value is empty or false; the reader takes a missing
// key as that default.
void Put(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void Put(Json& j, const char* k, const std::vector<std::string>& v) {
  if (!v.empty()) j[k] = Strings(v);
}
// A string literal passed as `v` would land here, because pointer to bool is a standard conversion
// and beats the one to std::string.
void Put(Json& j, const char* k, bool v) {
  if (v) j[k] = true;
}

// A missing key and a value of another kind both give the empty string; Bool below gives false in
// the same way.
std::string Str(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Bool(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Each name here needs a branch in TextField: decodeHandler and HandlerFromJson dereference its
// result without a check.
const std::set<std::string, std::less<>>& TextKeys() {
  static const std::set<std::string, std::less<>> s = {"type",   "command", "if",     "statusMessage", "shell",
                                                       "url",    "server",  "tool",   "prompt",        "model"};
  return s;
}

// Null means the key is not a text field, which handlerFieldValue uses to go on to the other
// kinds.
const std::string* TextField(const Handler& h, std::string_view key) {
  if (key == "type") return &h.Type;
  if (key == "command") return &h.Command;
  if (key == "if") return &h.If;
  if (key == "statusMessage") return &h.StatusMessage;
  if (key == "shell") return &h.Shell;
  if (key == "url") return &h.URL;
  if (key == "server") return &h.Server;
  if (key == "tool") return &h.Tool;
  if (key == "prompt") return &h.Prompt;
  if (key == "model") return &h.Model;
  return nullptr;
}

// Casting const away is allowed because `h` itself came in as non-const; it saves a second copy of
// the key list.
std::string* TextField(Handler& h, std::string_view key) {
  return const_cast<std::string*>(TextField(static_cast<const Handler&>(h), key));
}

const bool* BoolField(const Handler& h, std::string_view key) {
  if (key == "async") return &h.Async;
  if (key == "asyncRewake") return &h.AsyncRewake;
  if (key == "once") return &h.Once;
  if (key == "continueOnBlock") return &h.ContinueOnBlock;
  return nullptr;
}

}  // namespace

// Any other text gives false, so an unknown scope is treated like the managed and plugin ones.
bool Writable(std::string_view scope) {
  return scope == kScopeUser || scope == kScopeProject || scope == kScopeLocal;
}

int HookSet::HandlerCount() const {
  int n = 0;
  for (const auto& [name, groups] : Events) {
    for (const auto& g : groups) n += g.Handlers ? static_cast<int>(g.Handlers->size()) : 0;
  }
  return n;
}

// Gives the first match when several sets share a scope. The pointer leads into Sets and is valid
// until that vector changes.
const HookSet* Snapshot::Set(std::string_view scope) const {
  for (const auto& s : Sets) {
    if (s.Scope == scope) return &s;
  }
  return nullptr;
}

// A key added here also needs a branch in handlerFieldValue. Without one, encodeHandler sees no
// wanted value, keyTypeOK passes the key for having no kind, and a value such as 5 is deleted from
// the handler.
const std::vector<std::string>& handlerKeys() {
  static const std::vector<std::string> keys = {
      "type", "command", "args",   "shell", "url",     "headers", "allowedEnvVars", "server",          "tool",
      "input", "prompt", "model",  "if",    "timeout", "async",   "asyncRewake",    "once", "continueOnBlock",
      "statusMessage"};
  return keys;
}

const std::map<std::string, std::string, std::less<>>& handlerFieldKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& k : TextKeys()) m[k] = "string";
    m["headers"] = "object";
    m["input"] = "object";
    m["allowedEnvVars"] = "string[]";
    m["timeout"] = "number";
    for (const char* k : {"async", "asyncRewake", "once", "continueOnBlock"}) m[k] = "boolean";
    return m;
  }();
  return kinds;
}

bool rawHasKind(std::string_view raw, std::string_view kind) {
  const std::string_view t = oj::trimSpace(raw);
  // Null and blank text pass for whatever kind is asked, since the decoder reads null as the
  // field's default rather than as a fault.
  if (t.empty() || t == "null") return true;
  if (kind == "number") {
    auto v = Decode(t);
    // A number that cannot be given as a double is refused too, because Timeout has nowhere else
    // to hold it.
    return v && v->is_number() && v->Float64().has_value();
  }
  if (kind == "string") return AsString(t).has_value();
  if (kind == "boolean") {
    auto v = Decode(t);
    return v && v->is_bool();
  }
  if (kind == "string[]") return AsStrings(t).has_value();
  if (kind == "object") {
    // The first character settles most cases cheaply; the decode below is still needed, as "{bad"
    // also begins with a brace.
    if (!t.starts_with('{')) return false;
    if (t == "{}") return true;
    auto v = Decode(t);
    return v && v->is_object();
  }
  return true;
}

bool keyTypeOK(std::string_view key, std::string_view raw) {
  const auto& kinds = handlerFieldKinds();
  auto it = kinds.find(key);
  if (it == kinds.end()) return true;
  // Headers are checked more strictly than their kind "object" asks: {"a":1} is an object, but its
  // value is not a string, so it would not fit the map.
  if (key == "headers") {
    const std::string_view t = oj::trimSpace(raw);
    return t.empty() || t == "null" || AsStringMap(t).has_value();
  }
  return rawHasKind(raw, it->second);
}

Handler decodeHandler(std::string_view raw) {
  Handler h;
  h.Raw = std::string(raw);
  auto obj = oj::parseObject(raw);
  // Just Raw and the fault are set in this case; the other fields keep their defaults.
  if (!obj) {
    h.Malformed = "handler 不是 JSON 对象";
    h.MalformedCode = "handler-not-object";
    return h;
  }
  for (const auto& key : TextKeys()) {
    // A text key of the wrong kind becomes empty here. The loop at the end lists it in TypeErrors,
    // which is how it differs from a key that is missing.
    if (auto v = obj->get(key)) *TextField(h, key) = AsString(*v).value_or("");
  }
  if (auto v = obj->get("args")) {
    if (auto list = AsStrings(*v)) {
      h.Args = std::move(*list);
    } else {
      // Args is set although the value is unusable, so a command handler with "args":"-a" still
      // gets the form "exec". A null value also gives a present, empty list, but without the
      // fault.
      h.Args = std::vector<std::string>{};
      h.Malformed = "args 必须是字符串数组";
      h.MalformedCode = "args-not-array";
    }
  }
  if (auto v = obj->get("timeout")) {
    auto d = Decode(*v);
    // A timeout such as "5" in quotes stays unset, and its text survives encoding because
    // keyTypeOK refuses it.
    if (d && d->is_number()) h.Timeout = d->Float64();
  }
  for (const char* key : {"async", "asyncRewake", "once", "continueOnBlock"}) {
    auto v = obj->get(key);
    if (!v) continue;
    auto d = Decode(*v);
    const bool on = d && d->is_bool() && d->boolean();
    if (std::string_view(key) == "async") h.Async = on;
    if (std::string_view(key) == "asyncRewake") h.AsyncRewake = on;
    if (std::string_view(key) == "once") h.Once = on;
    if (std::string_view(key) == "continueOnBlock") h.ContinueOnBlock = on;
  }
  if (auto v = obj->get("headers")) {
    if (auto m = AsStringMap(*v); m && !m->empty()) h.Headers = std::move(*m);
  }
  if (auto v = obj->get("allowedEnvVars")) {
    if (auto list = AsStrings(*v)) h.AllowedEnvVars = std::move(*list);
  }
  // Kept as raw text whatever its kind, so a string is not lost even though it also ends up in
  // TypeErrors.
  if (auto v = obj->get("input")) h.Input = *v;
  // Must follow the decoding of both type and args, as it reads the two results.
  if (h.Type == "command") h.Form = h.Args ? "exec" : "shell";

  const auto& known = handlerKeys();
  for (const auto& f : obj->fields) {
    if (std::find(known.begin(), known.end(), f.Key) == known.end()) {
      h.UnknownKeys.push_back(f.Key);
      continue;
    }
    // A repeated key turns up here more than once; this keeps it from being listed twice.
    if (std::find(h.TypeErrors.begin(), h.TypeErrors.end(), f.Key) != h.TypeErrors.end()) continue;
    // Looks the value up by key instead of taking `f`'s own, so that the verdict concerns the
    // occurrence that was decoded above.
    if (!keyTypeOK(f.Key, *obj->get(f.Key))) h.TypeErrors.push_back(f.Key);
  }
  return h;
}

MatcherGroup decodeGroup(std::string_view raw) {
  MatcherGroup g;
  auto obj = oj::parseObject(raw);
  if (!obj) {
    g.Malformed = "matcher 组不是 JSON 对象";
    g.MalformedCode = "group-not-object";
    return g;
  }
  if (auto m = obj->get("matcher")) {
    auto d = Decode(*m);
    if (d && d->is_null()) {
      // A null matcher counts as present with empty text, while a number leaves HasMatcher false
      // and records a fault.
      g.HasMatcher = true;
    } else if (d && d->is_string()) {
      g.Matcher = d->text();
      g.HasMatcher = true;
    } else {
      g.Malformed = "matcher 必须是字符串";
      g.MalformedCode = "matcher-not-string";
    }
  }
  if (auto hooks = obj->get("hooks")) {
    auto items = oj::parseArray(*hooks);
    if (!items) {
      // Overwrites a matcher fault found above: there is room for one fault, and the later one is
      // reported.
      g.Malformed = "hooks 必须是数组";
      g.MalformedCode = "hooks-not-array";
    } else {
      // An item that is not an object still yields an entry carrying its fault, so positions in
      // Handlers match those in the file's array.
      for (const auto& item : *items) g.Handlers->push_back(decodeHandler(item));
    }
  } else {
    g.Malformed = "matcher 组缺少 hooks 数组";
    g.MalformedCode = "hooks-missing";
  }
  for (const auto& f : obj->fields) {
    if (f.Key != "matcher" && f.Key != "hooks") g.UnknownKeys.push_back(f.Key);
  }
  return g;
}

Result<DecodedHooks> decodeHooks(std::string_view raw) {
  auto obj = oj::parseObject(raw);
  if (!obj) return Fail(obj.error());
  DecodedHooks out;
  if (obj->fields.empty()) {
    // Null, not an empty list, is the mark of an empty object; ToJson passes the difference on as
    // a null "eventOrder".
    out.order = std::nullopt;
    return out;
  }
  out.order = std::vector<std::string>{};
  for (const auto& f : obj->fields) {
    std::vector<MatcherGroup> groups;
    if (auto items = oj::parseArray(f.Val)) {
      for (const auto& item : *items) groups.push_back(decodeGroup(item));
    } else {
      MatcherGroup bad;
      bad.Handlers = std::nullopt;
      bad.Malformed = "事件的值必须是 matcher 组数组";
      bad.MalformedCode = "event-not-array";
      groups.push_back(std::move(bad));
    }
    // A repeated event replaces the groups read earlier but keeps its first place in the order:
    // Stop, PreToolUse, Stop gives the order Stop, PreToolUse with the groups of the second Stop.
    out.events[f.Key] = std::move(groups);
    if (std::find(out.order->begin(), out.order->end(), f.Key) == out.order->end()) out.order->push_back(f.Key);
  }
  return out;
}

// Gives the JSON text a field should have in the file, or nothing when the field is at its default
// and needs no key. encodeHandler decides from that what to write, keep or delete.
std::optional<std::string> handlerFieldValue(const Handler& h, std::string_view key) {
  if (const std::string* s = TextField(h, key)) {
    if (s->empty()) return std::nullopt;
    return oj::marshalNoEscape(std::string_view(*s));
  }
  if (const bool* b = BoolField(h, key)) {
    if (!*b) return std::nullopt;
    return std::string("true");
  }
  if (key == "args") {
    // An empty list is a value of its own and is written as "[]"; a missing one writes no key.
    if (!h.Args) return std::nullopt;
    return Compact(Strings(*h.Args));
  }
  if (key == "timeout") {
    // Zero is a real timeout here and is written, since the test is for presence and not for the
    // number.
    if (!h.Timeout) return std::nullopt;
    return json::FormatFloat(*h.Timeout);
  }
  if (key == "headers") {
    if (h.Headers.empty()) return std::nullopt;
    Json m = Json::object();
    for (const auto& [k, v] : h.Headers) m[k] = v;
    return Compact(m);
  }
  if (key == "allowedEnvVars") {
    if (h.AllowedEnvVars.empty()) return std::nullopt;
    return Compact(Strings(h.AllowedEnvVars));
  }
  if (key == "input") {
    const std::string_view t = oj::trimSpace(h.Input);
    if (t.empty() || t == "null") return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

// True for text that means the same as leaving the key out. An empty object counts for headers and
// an empty array for allowedEnvVars, but not the other way round, and a timeout of 0 does not
// count.
bool isDefaultRaw(std::string_view key, std::string_view raw) {
  const std::string_view t = oj::trimSpace(raw);
  if (t.empty() || t == "\"\"" || t == "null" || t == "false") return true;
  auto v = Decode(t);
  if (!v) return false;
  if (key == "headers") return v->is_object() && v->members().empty();
  if (key == "allowedEnvVars") return v->is_array() && v->items().empty();
  return false;
}

bool sameJSON(std::string_view a, std::string_view b) {
  auto ca = Canonical(a);
  auto cb = Canonical(b);
  // Both sides must parse to be compared by value; otherwise the trimmed texts decide. Member
  // order does not matter, array order does.
  if (ca && cb) return *ca == *cb;
  return oj::trimSpace(a) == oj::trimSpace(b);
}

std::string encodeHandler(std::string_view base, const Handler& h) {
  oj::object o;
  if (!oj::trimSpace(base).empty()) {
    // A base that is not an object is dropped, and the handler is then built from its fields
    // alone.
    if (auto parsed = oj::parseObject(base)) o = std::move(*parsed);
  }
  for (const auto& key : handlerKeys()) {
    const std::optional<std::string> want = handlerFieldValue(h, key);
    const std::optional<std::string> cur = o.get(key);
    if (!want) {
      // Defaults and values the studio cannot read stay as written.
      if (cur && !isDefaultRaw(key, *cur) && keyTypeOK(key, *cur)) o.del(key);
      continue;
    }
    // Skipping equal values keeps the file's spelling: a timeout of 30 does not replace "30.0".
    if (cur && sameJSON(*cur, *want)) continue;
    o.set(key, *want);
  }
  return oj::encodeCompact(o);
}

std::string canonicalHandler(std::string_view raw) {
  if (auto c = Canonical(raw)) return *c;
  // Falls back to the trimmed text, so handlers that do not parse can still be compared with one
  // another.
  return std::string(oj::trimSpace(raw));
}

Json ToJson(const Handler& h) {
  Json j{{"type", h.Type}};
  Put(j, "command", h.Command);
  // Sent even when absent, as null, because an empty list and no list mean different forms of
  // command.
  j["args"] = h.Args ? Strings(*h.Args) : Json(nullptr);
  if (h.Timeout) j["timeout"] = *h.Timeout;
  Put(j, "if", h.If);
  Put(j, "async", h.Async);
  Put(j, "asyncRewake", h.AsyncRewake);
  Put(j, "once", h.Once);
  Put(j, "statusMessage", h.StatusMessage);
  Put(j, "shell", h.Shell);
  Put(j, "url", h.URL);
  if (!h.Headers.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : h.Headers) m[k] = v;
    j["headers"] = m;
  }
  Put(j, "allowedEnvVars", h.AllowedEnvVars);
  Put(j, "server", h.Server);
  Put(j, "tool", h.Tool);
  // Text that is blank sends no key; a raw null is sent as null, which HandlerFromJson reads as no
  // input.
  if (!oj::trimSpace(h.Input).empty()) j["input"] = RawToJson(h.Input);
  Put(j, "prompt", h.Prompt);
  Put(j, "model", h.Model);
  Put(j, "continueOnBlock", h.ContinueOnBlock);
  if (!h.Raw.empty()) j["raw"] = RawToJson(h.Raw);
  Put(j, "form", h.Form);
  Put(j, "managedBy", h.ManagedBy);
  Put(j, "managedKind", h.ManagedKind);
  Put(j, "unknownKeys", h.UnknownKeys);
  Put(j, "malformed", h.Malformed);
  Put(j, "malformedCode", h.MalformedCode);
  Put(j, "typeErrors", h.TypeErrors);
  return j;
}

Json ToJson(const MatcherGroup& g) {
  Json j{{"matcher", g.Matcher}, {"hasMatcher", g.HasMatcher}};
  if (g.Handlers) {
    Json a = Json::array();
    for (const auto& h : *g.Handlers) a.push_back(ToJson(h));
    j["handlers"] = a;
  } else {
    j["handlers"] = nullptr;
  }
  Put(j, "unknownKeys", g.UnknownKeys);
  Put(j, "malformed", g.Malformed);
  Put(j, "malformedCode", g.MalformedCode);
  return j;
}

Json ToJson(const LoadError& e) {
  Json j{{"code", e.Code}, {"scope", e.Scope}, {"file", e.File}};
  Put(j, "pluginId", e.PluginID);
  // Zero means no position is known, so the key is left out.
  if (e.Line != 0) j["line"] = e.Line;
  if (e.Col != 0) j["col"] = e.Col;
  j["message"] = e.Message;
  Put(j, "detail", e.Detail);
  return j;
}

Json ToJson(const HookSet& s) {
  Json j{{"scope", s.Scope}, {"file", s.File}, {"exists", s.Exists}, {"readOnly", s.ReadOnly}, {"hash", s.Hash}};
  Put(j, "pluginId", s.PluginID);
  Put(j, "pluginRoot", s.PluginRoot);
  Put(j, "pluginVersion", s.PluginVersion);
  Put(j, "description", s.Description);
  Json events = Json::object();
  for (const auto& [name, groups] : s.Events) {
    Json a = Json::array();
    for (const auto& g : groups) a.push_back(ToJson(g));
    events[name] = a;
  }
  j["events"] = events;
  // Events is a sorted map and loses the file's order; this list carries it.
  j["eventOrder"] = s.EventOrder ? Strings(*s.EventOrder) : Json(nullptr);
  // Three states: a setting that is false is sent as false, and one that is not set sends no key.
  if (s.DisableAllHooks) j["disableAllHooks"] = *s.DisableAllHooks;
  if (s.AllowManagedHooksOnly) j["allowManagedHooksOnly"] = *s.AllowManagedHooksOnly;
  Put(j, "allowedHttpHookUrls", s.AllowedHTTPHookURLs);
  // Put leaves an empty list out above, so this flag is sent apart from it to keep an empty list
  // and no list distinct.
  Put(j, "hasHttpAllowlist", s.HasHTTPAllowlist);
  Put(j, "httpHookAllowedEnvVars", s.HTTPHookAllowedEnvVars);
  Put(j, "hasHttpEnvAllowlist", s.HasHTTPEnvAllowlist);
  if (s.ParseError) j["parseError"] = ToJson(*s.ParseError);
  return j;
}

// Unlike the optional settings of a HookSet, these flags are plain booleans and are sent when
// false too.
Json ToJson(const Policy& p) {
  Json j{{"disableAllHooks", p.DisableAllHooks}};
  Put(j, "disabledBy", p.DisabledBy);
  j["allowManagedHooksOnly"] = p.AllowManagedHooksOnly;
  Put(j, "allowedHttpHookUrls", p.AllowedHTTPHookURLs);
  j["hasHttpAllowlist"] = p.HasHTTPAllowlist;
  Put(j, "httpHookAllowedEnvVars", p.HTTPHookAllowedEnvVars);
  j["hasHttpEnvAllowlist"] = p.HasHTTPEnvAllowlist;
  return j;
}

Json ToJson(const Snapshot& s) {
  Json j{{"projectDir", s.ProjectDir}};
  // The three lists are built even when there is nothing in them, so the reader gets an empty
  // array and not a missing key.
  Json sets = Json::array();
  for (const auto& set : s.Sets) sets.push_back(ToJson(set));
  j["sets"] = sets;
  Json errors = Json::array();
  for (const auto& e : s.Errors) errors.push_back(ToJson(e));
  j["errors"] = errors;
  Json issues = Json::array();
  for (const auto& i : s.Issues) issues.push_back(i);
  j["issues"] = issues;
  j["policy"] = ToJson(s.Policy);
  j["platform"] = s.Platform;
  Put(j, "exePath", s.ExePath);
  j["bridgeInstalled"] = s.BridgeInstalled;
  Put(j, "gitBash", s.GitBash);
  Put(j, "powerShell", s.PowerShell);
  j["loadedAt"] = s.LoadedAt;
  return j;
}

// More lenient than decodeHandler: values of the wrong kind are dropped without recording a fault,
// and Raw, Form and the fault fields stay empty. The result is meant for encodeHandler, together
// with the file's own text as base.
Handler HandlerFromJson(const Json& j) {
  Handler h;
  if (!j.is_object()) return h;
  for (const auto& key : TextKeys()) *TextField(h, key) = Str(j, key.c_str());
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    std::vector<std::string> args;
    // A non-string element becomes an empty string instead of being skipped, so the arguments
    // after it keep their positions.
    for (const auto& a : *it) args.push_back(a.is_string() ? a.get<std::string>() : std::string());
    h.Args = std::move(args);
  }
  if (auto it = j.find("timeout"); it != j.end() && it->is_number()) h.Timeout = it->get<double>();
  h.Async = Bool(j, "async");
  h.AsyncRewake = Bool(j, "asyncRewake");
  h.Once = Bool(j, "once");
  h.ContinueOnBlock = Bool(j, "continueOnBlock");
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) h.Headers[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("allowedEnvVars"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) h.AllowedEnvVars.push_back(v.get<std::string>());
    }
  }
  // The text may differ from the file's in blanks or number spelling; sameJSON in encodeHandler
  // then still finds it equal and leaves the file's text in place.
  if (auto it = j.find("input"); it != j.end() && !it->is_null()) h.Input = Compact(*it);
  return h;
}

}  // namespace deck::hookstudio

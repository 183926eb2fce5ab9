// The page's JSON of the studio's records, and the studio's coded error.
#include <stdexcept>

#include "base/fmt.h"
#include "base/json.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace {

struct ErrorPayload {
  pluginstudio::Error rec;
  std::string Error() const { return rec.Text(); }
};

// A member of an object for a record field: exact key first, then ignoring
// case; null and absent leave the field as it is.
const Json* member(const Json& j, std::string_view key) { return json::MemberValue(j, key); }

[[noreturn]] void wrongType(std::string_view key, std::string_view want, const Json& got) {
  throw std::runtime_error(Sprintf("%s: want %s, got %s", key, want, got.type_name()));
}

void requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) wrongType(what, "object", j);
}

void readText(const Json& j, std::string_view key, std::string& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) wrongType(key, "string", *v);
  out = v->get<std::string>();
}

void readBool(const Json& j, std::string_view key, bool& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) wrongType(key, "boolean", *v);
  out = v->get<bool>();
}

void readNumber(const Json& j, std::string_view key, std::optional<double>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_number()) wrongType(key, "number", *v);
  out = v->get<double>();
}

void readInt(const Json& j, std::string_view key, int64_t& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_number_integer()) wrongType(key, "integer", *v);
  out = v->get<int64_t>();
}

void readTexts(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) wrongType(key, "array", *v);
  out.clear();
  for (const auto& x : *v) {
    if (x.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!x.is_string()) wrongType(key, "string", x);
    out.push_back(x.get<std::string>());
  }
}

void readTextMap(const Json& j, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_object()) wrongType(key, "object", *v);
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()];
      continue;
    }
    if (!it.value().is_string()) wrongType(key, "string", it.value());
    out[it.key()] = it.value().get<std::string>();
  }
}

template <class T>
void readRecords(const Json& j, std::string_view key, std::vector<T>& out, void (*decode)(const Json&, T&)) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) wrongType(key, "array", *v);
  out.clear();
  for (const auto& x : *v) {
    T item{};
    if (!x.is_null()) decode(x, item);
    out.push_back(std::move(item));
  }
}

template <class T>
void readRecordMap(const Json& j, std::string_view key, std::map<std::string, T>& out,
                   void (*decode)(const Json&, T&)) {
  const Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_object()) wrongType(key, "object", *v);
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    T item{};
    if (!it.value().is_null()) decode(it.value(), item);
    out[it.key()] = std::move(item);
  }
}

void decodeAuthor(const Json& j, Author& a) {
  requireObject(j, "author");
  readText(j, "name", a.Name);
  readText(j, "email", a.Email);
  readText(j, "url", a.URL);
}

void decodeHookEntry(const Json& j, hooksmgr::Entry& e) {
  requireObject(j, "hooks");
  readText(j, "event", e.Event);
  readText(j, "matcher", e.Matcher);
  readText(j, "command", e.Command);
  readTexts(j, "args", e.Args);
  readBool(j, "async", e.Async);
  readInt(j, "timeout", e.Timeout);
  readBool(j, "managed", e.Managed);
}

void decodeServer(const Json& j, MCPServerSpec& s) { from_json(j, s); }
void decodeField(const Json& j, UserConfigField& f) { from_json(j, f); }
void decodeRawKey(const Json& j, HookRawKey& k) { from_json(j, k); }

}  // namespace

std::string Error::Text() const {
  if (Err) return Sprintf("%s: %s: %s", Kind, Message, Err->message());
  return Sprintf("%s: %s", Kind, Message);
}

deck::Error newErr(std::string_view kind, std::string message, std::optional<deck::Error> cause) {
  ErrorPayload p{pluginstudio::Error{std::string(kind), std::move(message), cause}};
  if (cause) return deck::Error::Typed(std::move(p), *cause);
  return deck::Error::Typed(std::move(p));
}

const Error* AsError(const deck::Error& err) {
  const ErrorPayload* p = err.As<ErrorPayload>();
  return p ? &p->rec : nullptr;
}

void from_json(const Json& j, Spec& s) {
  requireObject(j, "spec");
  readText(j, "name", s.Name);
  readText(j, "displayName", s.DisplayName);
  readText(j, "version", s.Version);
  readText(j, "description", s.Description);
  if (const Json* a = member(j, "author")) decodeAuthor(*a, s.Author);
  readText(j, "homepage", s.Homepage);
  readText(j, "license", s.License);
  readTexts(j, "keywords", s.Keywords);
  readBool(j, "defaultEnabled", s.DefaultEnabled);
  readTexts(j, "skills", s.Skills);
  readTexts(j, "commands", s.Commands);
  readTexts(j, "agents", s.Agents);
  readRecords<hooksmgr::Entry>(j, "hooks", s.Hooks, decodeHookEntry);
  readRecordMap<MCPServerSpec>(j, "mcpServers", s.MCPServers, decodeServer);
  readRecordMap<UserConfigField>(j, "userConfig", s.UserConfig, decodeField);
  readRecords<HookRawKey>(j, "hooksExtraFields", s.HooksExtraFields, decodeRawKey);
  readBool(j, "includeMarketplace", s.IncludeMarketplace);
  readText(j, "marketplaceName", s.MarketplaceName);
  readText(j, "outDir", s.OutDir);
  if (const Json* b = member(j, "brand")) {
    requireObject(*b, "brand");
    BrandSpec brand;
    readText(*b, "name", brand.Name);
    s.Brand = std::move(brand);
  }
}

void to_json(Json& j, const MCPServerSpec& s) { j = serverJSON(s); }

void from_json(const Json& j, MCPServerSpec& s) {
  requireObject(j, "mcpServers");
  readText(j, "type", s.Type);
  readText(j, "command", s.Command);
  readTexts(j, "args", s.Args);
  readTextMap(j, "env", s.Env);
  readText(j, "url", s.URL);
  readTextMap(j, "headers", s.Headers);
}

void to_json(Json& j, const UserConfigField& f) { j = userConfigFieldJSON(f); }

void from_json(const Json& j, UserConfigField& f) {
  requireObject(j, "userConfig");
  readText(j, "type", f.Type);
  readText(j, "title", f.Title);
  readText(j, "description", f.Description);
  readBool(j, "required", f.Required);
  if (const Json* d = member(j, "default")) f.Default = *d;
  readBool(j, "sensitive", f.Sensitive);
  readTexts(j, "options", f.Options);
  readBool(j, "multiple", f.Multiple);
  readNumber(j, "min", f.Min);
  readNumber(j, "max", f.Max);
}

void to_json(Json& j, const HookRawKey& k) {
  j = Json::object();
  j["event"] = k.Event;
  j["matcher"] = k.Matcher;
  j["command"] = k.Command;
}

void from_json(const Json& j, HookRawKey& k) {
  requireObject(j, "hooksExtraFields");
  readText(j, "event", k.Event);
  readText(j, "matcher", k.Matcher);
  readText(j, "command", k.Command);
}

void to_json(Json& j, const Issue& i) {
  j = Json::object();
  j["code"] = i.Code;
  j["severity"] = i.Severity;
  j["message"] = i.Message;
}

void to_json(Json& j, const FileEntry& e) {
  j = Json::object();
  j["path"] = e.Path;
  if (!e.Source.empty()) j["source"] = e.Source;
  j["size"] = e.Size;
  j["dir"] = e.Dir;
}

void to_json(Json& j, const PreviewResult& r) {
  j = Json::object();
  j["pluginDir"] = r.PluginDir;
  if (!r.MarketplaceDir.empty()) j["marketplaceDir"] = r.MarketplaceDir;
  j["files"] = r.Files;
  j["pluginJson"] = r.PluginJSON;
  if (!r.MarketplaceJSON.empty()) j["marketplaceJson"] = r.MarketplaceJSON;
  j["issues"] = r.Issues;  // an array even when empty
  j["totalBytes"] = r.TotalBytes;
  j["blocked"] = r.Blocked;
}

void to_json(Json& j, const CustomerAccessTemplate& t) {
  j = Json::object();
  j["serverName"] = t.ServerName;
  j["server"] = serverJSON(t.Server);
  Json fields = Json::object();
  for (const auto& [name, f] : t.UserConfig) fields[name] = userConfigFieldJSON(f);
  j["userConfig"] = std::move(fields);
}

void to_json(Json& j, const GenerateResult& r) {
  j = Json::object();
  j["pluginDir"] = r.PluginDir;
  if (!r.MarketplaceDir.empty()) j["marketplaceDir"] = r.MarketplaceDir;
  if (!r.BackupManifest.empty()) j["backupManifest"] = r.BackupManifest;
  j["filesWritten"] = r.FilesWritten;
  j["generatedAt"] = FormatRFC3339Nano(r.GeneratedAt);
}

// The page hands a generation's answer back for its next steps.
void from_json(const Json& j, GenerateResult& r) {
  requireObject(j, "result");
  readText(j, "pluginDir", r.PluginDir);
  readText(j, "marketplaceDir", r.MarketplaceDir);
  readText(j, "backupManifest", r.BackupManifest);
  int64_t count = r.FilesWritten;
  readInt(j, "filesWritten", count);
  r.FilesWritten = static_cast<int>(count);
  std::string at;
  readText(j, "generatedAt", at);
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) throw std::runtime_error("generatedAt: " + t.error().message());
    r.GeneratedAt = *t;
  }
}

void to_json(Json& j, const RestoreResult& r) {
  j = Json::object();
  j["restoredPath"] = r.RestoredPath;
  if (!r.FreshBackupManifest.empty()) j["freshBackupManifest"] = r.FreshBackupManifest;
}

void to_json(Json& j, const ValidateResult& r) {
  j = Json::object();
  j["skipped"] = r.Skipped;
  if (r.ToolError) j["toolError"] = true;
  j["message"] = r.Message;
  if (!r.Summary.empty()) j["summary"] = r.Summary;
  if (!r.Output.empty()) j["output"] = r.Output;
  j["passed"] = r.Passed;
}

void to_json(Json& j, const NextSteps& n) {
  j = Json::object();
  if (!n.LocalAddMarketplace.empty()) j["localAddMarketplace"] = n.LocalAddMarketplace;
  j["localInstall"] = n.LocalInstall;
  if (!n.TeamAddMarketplace.empty()) j["teamAddMarketplace"] = n.TeamAddMarketplace;
  j["resellerNote"] = n.ResellerNote;
  j["sourceUrls"] = n.SourceURLs;
}

}  // namespace deck::pluginstudio

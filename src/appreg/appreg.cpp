#include "appreg/appreg.h"

#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "secretbox/secretbox.h"

namespace deck::appreg {

using Json = nlohmann::ordered_json;

namespace {

constexpr auto kTouchSaveEvery = std::chrono::seconds(30);

Json AppJSON(const App& app, const std::string& token_text) {
  Json j = Json::object();
  j["id"] = app.id;
  j["name"] = app.name;
  j["kind"] = app.kind;
  j["tier"] = app.tier;
  j["token"] = token_text;
  j["icon"] = app.icon;
  j["description"] = app.description;
  j["createdAt"] = FormatRFC3339Nano(app.created_at);
  j["lastSeenAt"] = FormatRFC3339Nano(app.last_seen_at);
  j["connected"] = app.connected;
  if (!app.owner_employee_id.empty()) j["ownerEmployeeId"] = app.owner_employee_id;
  if (!app.cost_center.empty()) j["costCenter"] = app.cost_center;
  return j;
}

// One stored app, read the way the file's writer reads it back: absent and
// null members keep their zero values, a member of the wrong type fails.
Result<std::optional<App>> DecodeApp(const Json& j) {
  if (j.is_null()) return std::optional<App>{};
  if (!j.is_object()) return Fail(Error("json: cannot unmarshal " + std::string(j.type_name()) + " into App"));
  App app;
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return Fail(Errorf("json: cannot unmarshal %s into App.%s", j[key].type_name(), key));
    out = j[key].get<std::string>();
    return {};
  };
  auto time = [&](const char* key, Time& out) -> Result<void> {
    std::string text;
    if (auto r = str(key, text); !r) return r;
    if (text.empty() && (!j.contains(key) || j[key].is_null())) return {};
    auto t = ParseRFC3339(text);
    if (!t) return Fail(Errorf("parsing time %q: %w", text, t.error()));
    out = *t;
    return {};
  };
  for (auto r :
       {str("id", app.id), str("name", app.name), str("kind", app.kind), str("token", app.token), str("icon", app.icon),
        str("description", app.description), str("ownerEmployeeId", app.owner_employee_id),
        str("costCenter", app.cost_center), time("createdAt", app.created_at), time("lastSeenAt", app.last_seen_at)}) {
    if (!r) return Fail(r.error());
  }
  if (j.contains("tier") && !j["tier"].is_null()) {
    if (!j["tier"].is_number_integer()) return Fail(Error("json: cannot unmarshal tier into App.tier"));
    app.tier = j["tier"].get<int>();
  }
  if (j.contains("connected") && !j["connected"].is_null()) {
    if (!j["connected"].is_boolean()) return Fail(Error("json: cannot unmarshal connected into App.connected"));
    app.connected = j["connected"].get<bool>();
  }
  return std::optional<App>(std::move(app));
}

Result<std::vector<App>> DecodeFile(std::string_view data) {
  data = TrimPrefix(data, "\xEF\xBB\xBF");
  auto j = json::Unmarshal(data);
  if (!j) return Fail(j.error());
  if (!j->is_array()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type []*appreg.App", j->type_name()));
  }
  std::vector<App> out;
  for (const auto& item : *j) {
    auto app = DecodeApp(item);
    if (!app) return Fail(app.error());
    if (*app) out.push_back(std::move(**app));
  }
  return out;
}

bool DecodesAsApps(std::string_view data) { return DecodeFile(data).has_value(); }

}  // namespace

void to_json(Json& j, const App& app) { j = AppJSON(app, app.token); }

void from_json(const Json& j, App& app) {
  auto decoded = DecodeApp(j);
  if (decoded && *decoded) app = std::move(**decoded);
}

const std::vector<BuiltinTool>& Builtins() {
  static const std::vector<BuiltinTool> table = {
      {"quarn", "Quarn", 1, "quarn", "Kavra coding agent (company gateway)"},
      {"claude", "Claude Code", 1, "claude", "Legacy Messages-protocol agent CLI"},
      {"codex", "Codex CLI", 1, "codex", "OpenAI coding agent"},
      {"gemini", "Gemini CLI", 1, "gemini", "Google AI coding agent"},
      {"aider", "Aider", 1, "aider", "AI pair programming in your terminal"},
      {"picoclaw", "PicoClaw", 1, "picoclaw", "Lightweight AI coding agent"},
      {"nullclaw", "NullClaw", 1, "nullclaw", "Minimalist AI coding agent"},
      {"zeroclaw", "ZeroClaw", 1, "zeroclaw", "Zero-config AI coding agent"},
      {"openclaw", "OpenClaw", 1, "openclaw", "Open-source AI coding agent"},
      {"cursor", "Cursor", 2, "cursor", "AI-first code editor"},
      {"windsurf", "Windsurf", 2, "windsurf", "Codeium AI IDE"},
      {"continue", "Continue", 2, "continue", "Open-source AI code assistant"},
      {"cline", "Cline", 2, "cline", "Autonomous AI coding agent for VS Code"},
      {"trae", "Trae", 2, "trae", "ByteDance AI IDE"},
      {"zed-ai", "Zed AI", 2, "zed", "Zed editor AI assistant"},
  };
  return table;
}

Registry::Registry(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {}

Time Registry::Now() const { return opts_.clock ? opts_.clock->Now() : deck::Now(); }

Result<std::string> Registry::NewToken() const {
  auto bytes = opts_.random ? opts_.random(16) : RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return "sk-deck-" + HexEncode(*bytes);
}

Result<std::string> Registry::NewAppID() const {
  auto bytes = opts_.random ? opts_.random(8) : RandomBytes(8);
  if (!bytes) return Fail(bytes.error());
  return "app-" + HexEncode(*bytes);
}

std::optional<Error> Registry::LoadAndSeed() {
  std::unique_lock lock(mu_);
  std::optional<Error> load_err;
  std::vector<App> loaded;
  auto data = atomicfile::ReadLastGood(path_, atomicfile::JSONValid);
  if (data) {
    auto apps = DecodeFile(*data);
    if (!apps) {
      Error first = Errorf("unmarshal registry: %w", apps.error());
      auto bak = atomicfile::FallbackLastGood(path_, *data, DecodesAsApps);
      if (bak) apps = DecodeFile(*bak);
      if (apps) {
        loaded = std::move(*apps);
      } else {
        load_err = first;
      }
    } else {
      loaded = std::move(*apps);
    }
  } else if (!Is(data.error(), ErrNotExist())) {
    load_err = data.error();
  }

  std::vector<std::string> unopened_ids;
  for (auto& app : loaded) {
    if (app.id.empty()) continue;
    if (auto old = apps_.find(app.id); old != apps_.end()) {
      by_token_.erase(old->second.token);
      unopened_.erase(app.id);
    }
    if (secretbox::IsSealed(app.token)) {
      auto clear = secretbox::Open(app.token);
      if (clear) {
        app.token = *clear;
      } else {
        unopened_[app.id] = app.token;
        unopened_ids.push_back(app.id);
        app.token.clear();
      }
    }
    if (!app.token.empty()) by_token_[app.token] = app.id;
    std::string id = app.id;
    apps_[id] = std::move(app);
  }

  for (const auto& b : Builtins()) {
    if (apps_.contains(b.id)) continue;
    auto token = NewToken();
    if (!token) continue;
    App app;
    app.id = std::string(b.id);
    app.name = std::string(b.name);
    app.kind = std::string(kKindBuiltin);
    app.tier = b.tier;
    app.token = *token;
    app.icon = std::string(b.icon);
    app.description = std::string(b.description);
    app.created_at = Now();
    app.connected = false;
    by_token_[app.token] = app.id;
    apps_[app.id] = std::move(app);
  }
  (void)SaveLocked();

  if (load_err) return Errorf("load app registry: %w", *load_err);
  if (!unopened_ids.empty()) {
    std::vector<std::string> quoted;
    for (const auto& id : unopened_ids) quoted.push_back(Quote(id));
    return Errorf("load app registry: the tokens of %s cannot be opened by this user; reset them to use those apps",
                  Join(quoted, ", "));
  }
  return std::nullopt;
}

Result<std::string> Registry::Encode() const {
  Json arr = Json::array();
  for (const auto& [id, app] : apps_) {
    std::string token_text;
    if (auto u = unopened_.find(id); u != unopened_.end() && app.token.empty()) {
      token_text = u->second;  // written back exactly as it was read
    } else if (!app.token.empty()) {
      auto sealed = secretbox::Seal(app.token);
      // Never fall back to writing the token in clear.
      if (!sealed) return Fail(Errorf("seal token of app %q: %w", id, sealed.error()));
      token_text = *sealed;
    }
    arr.push_back(AppJSON(app, token_text));
  }
  return json::Marshal(arr);
}

Result<void> Registry::SaveLocked() {
  auto data = Encode();
  if (!data) return Fail(data.error());
  if (auto r = MkdirAll(ParentDir(path_), 0700); !r) return r;
  return atomicfile::WriteWithBak(path_, *data, 0600, atomicfile::JSONValid);
}

Result<void> Registry::SaveRevokingLocked() {
  if (auto r = SaveLocked(); !r) return r;
  // The last-good copy still holds the revoked token: overwrite it with what
  // was just written.
  auto written = ReadFile(path_);
  if (written && atomicfile::JSONValid(*written)) (void)atomicfile::WriteFile(path_ + ".bak", *written, 0600);
  return {};
}

std::vector<App> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<App> out;
  out.reserve(apps_.size());
  for (const auto& [id, app] : apps_) out.push_back(app);
  return out;
}

std::optional<App> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}

std::string Registry::LookupByToken(std::string_view token) const {
  if (token.empty()) return {};
  std::shared_lock lock(mu_);
  auto it = by_token_.find(token);
  return it == by_token_.end() ? std::string() : it->second;
}

void Registry::TouchLastSeen(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return;
  const Time now = Now();
  it->second.last_seen_at = now;
  if (now.Sub(last_touch_save_) < kTouchSaveEvery) return;
  last_touch_save_ = now;
  (void)SaveLocked();
}

Result<App> Registry::Register(std::string_view raw_name, std::string_view icon, std::string_view description) {
  // The name is what the page and the usage tables tell apps apart by.
  const std::string_view name = TrimSpace(raw_name);
  if (name.empty()) return Fail(Error("app name is required"));
  auto token = NewToken();
  if (!token) return Fail(Errorf("generate token: %w", token.error()));
  auto id = NewAppID();
  if (!id) return Fail(Errorf("generate token: %w", id.error()));
  App app;
  app.id = *id;
  app.name = std::string(name);
  app.kind = std::string(kKindUser);
  app.tier = 4;
  app.token = *token;
  app.icon = std::string(icon);
  app.description = std::string(description);
  app.created_at = Now();
  app.connected = true;

  std::unique_lock lock(mu_);
  for (const auto& [id, other] : apps_) {
    if (EqualFold(TrimSpace(other.name), name)) {
      return Fail(Errorf("已有名为「%s」的应用，请换一个名称 / an app named %q already exists", name, name));
    }
  }
  apps_[app.id] = app;
  by_token_[app.token] = app.id;
  if (auto r = SaveLocked(); !r) {
    apps_.erase(app.id);
    by_token_.erase(app.token);
    return Fail(Errorf("save registry: %w", r.error()));
  }
  return app;
}

Result<void> Registry::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return Fail(Errorf("app %q not found", id));
  if (it->second.kind == kKindBuiltin) return Fail(Errorf("cannot delete builtin app %q", id));
  by_token_.erase(it->second.token);
  unopened_.erase(it->first);
  apps_.erase(it);
  return SaveRevokingLocked();
}

Result<std::string> Registry::ResetToken(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return Fail(Errorf("app %q not found", id));
  auto token = NewToken();
  if (!token) return Fail(Errorf("generate token: %w", token.error()));
  if (!it->second.token.empty()) by_token_.erase(it->second.token);
  unopened_.erase(it->first);
  it->second.token = *token;
  by_token_[*token] = it->first;
  if (auto r = SaveRevokingLocked(); !r) return Fail(Errorf("save registry: %w", r.error()));
  return *token;
}

Result<App> Registry::SetOwnership(std::string_view id, std::string_view owner_employee_id,
                                   std::string_view cost_center) {
  std::unique_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return Fail(Errorf("app %q not found", id));
  it->second.owner_employee_id = std::string(owner_employee_id);
  it->second.cost_center = std::string(cost_center);
  if (auto r = SaveLocked(); !r) return Fail(Errorf("save registry: %w", r.error()));
  return it->second;
}

Registry::Ownership Registry::LookupOwnership(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return {};
  return {it->second.owner_employee_id, it->second.cost_center};
}

Result<void> Registry::SetConnected(std::string_view id, bool connected) {
  std::unique_lock lock(mu_);
  auto it = apps_.find(id);
  if (it == apps_.end()) return Fail(Errorf("app %q not found", id));
  it->second.connected = connected;
  return SaveLocked();
}

int Registry::ConnectedCount() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [id, app] : apps_) n += app.connected ? 1 : 0;
  return n;
}

Opened NewRegistry(std::string_view dir, Options opts) {
  Opened out;
  out.registry = std::make_unique<Registry>(JoinPath(dir, kFileName), std::move(opts));
  out.error = out.registry->LoadAndSeed();
  return out;
}

}  // namespace deck::appreg

namespace deck::bind {
std::string TsRecord<appreg::App>::Declaration() {
  return "export interface RegisteredApp {\n"
         "  id: string\n  name: string\n  kind: string\n  tier: number\n  token: string\n  icon: string\n"
         "  description: string\n  createdAt: string\n  lastSeenAt: string\n  connected: boolean\n"
         "  ownerEmployeeId?: string\n  costCenter?: string\n}\n";
}
}  // namespace deck::bind

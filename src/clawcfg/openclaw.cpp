#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {

namespace {

const std::string* textOf(const json::Value* v) { return v && v->is_string() ? &v->text() : nullptr; }
std::string textOr(const json::Value* v) { return v && v->is_string() ? v->text() : std::string(); }

constexpr std::string_view kPrimaryPrefix = "kavra-deck/";

}  // namespace

std::string openClawConfigPath(const std::string& home) {
  std::string env(TrimSpace(Getenv("OPENCLAW_CONFIG_PATH").value_or("")));
  if (!env.empty()) return env;
  return JoinPath(JoinPath(home, ".openclaw"), "openclaw.json");
}

bool isLegacyDeckProvider(const json::Value& provider, std::string_view endpoint) {
  if (!provider.is_object()) return false;
  for (const auto& m : provider.members()) {
    if (m.key != "type" && m.key != "api_key" && m.key != "base_url" && m.key != "model") return false;
  }
  if (const std::string* key = textOf(provider.FindLast("api_key")); key && HasPrefix(*key, kDeckKeyPrefix)) {
    return true;
  }
  std::string base(TrimRight(textOr(provider.FindLast("base_url")), "/"));
  if (base.empty()) return false;
  std::string_view ep = TrimRight(endpoint, "/");
  if (!ep.empty() && ep == base) return true;
  auto u = ParseURL(base);
  if (!u) return false;
  const std::string host = u->Hostname();
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

Result<clawPlan> planOpenClaw(const std::string& home, const planArgs& args) {
  const std::string path = openClawConfigPath(home);
  auto ex = readExisting(path);
  if (!ex) return Fail(ex.error());
  auto root = parseJSONObject(path, ex->bytes);
  if (!root) return Fail(Error::Typed(notStrictJSONError{path, root.error().message()}, root.error()));

  std::string endpoint;
  if (args.connect) {
    auto ep = requireEndpoint(args.endpoint);
    if (!ep) return Fail(ep.error());
    endpoint = std::string(TrimRight(*ep, "/"));
  }

  // The legacy provider goes first: removing a root member moves the others,
  // so the pointers below are taken after the last root-level change.
  std::string oldKey, oldModel, oldEndpoint;
  if (const json::Value* legacy = root->FindLast("provider");
      legacy && legacy->is_object() && isLegacyDeckProvider(*legacy, endpoint)) {
    oldKey = textOr(legacy->FindLast("api_key"));
    oldModel = textOr(legacy->FindLast("model"));
    oldEndpoint = textOr(legacy->FindLast("base_url"));
    root->Remove("provider");
  }
  for (const char* top : {"models", "agents"}) {
    if (auto r = childMap(*root, top, "配置"); !r) return Fail(r.error());
  }
  auto providers = childMap(*root->FindLast("models"), "providers", "models");
  if (!providers) return Fail(providers.error());
  if (const json::Value* e = (*providers)->FindLast(kOpenClawProviderID); e && !e->is_object()) {
    return Fail(Sprintf("配置中的 models.providers.%s 不是对象，Deck 不会改动它；请先修正 %s 后重试",
                        kOpenClawProviderID, path));
  }
  json::Value entry = json::Value::Object();
  if (const json::Value* e = (*providers)->FindLast(kOpenClawProviderID)) entry = *e;

  if (!args.connect) {
    endpoint = textOr(entry.FindLast("baseUrl"));
    if (endpoint.empty()) endpoint = std::string(TrimRight(oldEndpoint, "/"));
    if (endpoint.empty()) return Fail("OpenClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型");
  }
  entry.Set("baseUrl", json::Value::String(endpoint));
  entry.Set("api", json::Value::String("anthropic-messages"));
  std::string key(TrimSpace(args.key));
  if (key.empty()) key = oldKey;
  if (!key.empty()) entry.Set("apiKey", json::Value::String(key));

  auto defaults = childMap(*root->FindLast("agents"), "defaults", "agents");
  if (!defaults) return Fail(defaults.error());
  json::Value modelObj = json::Value::Object();
  if (const json::Value* m = (*defaults)->FindLast("model")) {
    if (m->is_object()) {
      modelObj = *m;
    } else if (m->is_string()) {
      modelObj.Set("primary", json::Value::String(m->text()));
    }
  }

  std::string model(TrimSpace(args.model));
  if (model.empty()) {
    if (const std::string* p = textOf(modelObj.FindLast("primary")); p && HasPrefix(*p, kPrimaryPrefix)) {
      model = p->substr(kPrimaryPrefix.size());
    }
  }
  const json::Value* models = entry.FindLast("models");
  if (model.empty() && models && models->is_array()) {
    for (const auto& item : models->items()) {
      const std::string* id = item.is_object() ? textOf(item.FindLast("id")) : nullptr;
      if (id && !id->empty()) {
        model = *id;
        break;
      }
    }
  }
  if (model.empty()) model = oldModel;
  if (model.empty()) model = kDefaultClawModel;

  bool listed = false;
  if (models && models->is_array()) {
    for (const auto& item : models->items()) {
      const std::string* id = item.is_object() ? textOf(item.FindLast("id")) : nullptr;
      if (id && *id == model) listed = true;
    }
  }
  if (!listed) {
    json::Value list = models && models->is_array() ? *models : json::Value::Array();
    json::Value one = json::Value::Object();
    one.Set("id", json::Value::String(model));
    one.Set("name", json::Value::String(model));
    list.Push(std::move(one));
    entry.Set("models", std::move(list));
  }
  (*providers)->Set(std::string(kOpenClawProviderID), std::move(entry));

  modelObj.Set("primary", json::Value::String(std::string(kPrimaryPrefix) + model));
  (*defaults)->Set("model", std::move(modelObj));

  clawPlan plan{"openclaw", {}};
  plan.Writes.push_back({path, 0600, ex->bytes, ex->existed, patchJSONObject(ex->bytes, *root)});
  return plan;
}

std::string openClawBatchFileJSON(std::string_view endpoint, std::string_view key, std::string_view model) {
  const std::string base = "models.providers." + std::string(kOpenClawProviderID) + ".";
  json::Value list = json::Value::Array();
  auto add = [&](std::string path, json::Value value) {
    json::Value op = json::Value::Object();
    op.Set("path", json::Value::String(std::move(path)));
    op.Set("value", std::move(value));
    list.Push(std::move(op));
  };
  add(base + "baseUrl", json::Value::String(std::string(endpoint)));
  add(base + "api", json::Value::String("anthropic-messages"));
  json::Value one = json::Value::Object();
  one.Set("id", json::Value::String(std::string(model)));
  one.Set("name", json::Value::String(std::string(model)));
  json::Value models = json::Value::Array();
  models.Push(std::move(one));
  add(base + "models", std::move(models));
  if (!key.empty()) add(base + "apiKey", json::Value::String(std::string(key)));
  add("agents.defaults.model.primary", json::Value::String(std::string(kPrimaryPrefix) + std::string(model)));
  json::EncodeOptions opts;
  opts.escape_html = false;
  return json::Encode(list, opts) + "\n";
}

}  // namespace deck::clawcfg

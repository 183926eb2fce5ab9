#include "base/files.h"
#include "base/strings.h"
#include "clawcfg/clawcfg.h"

namespace deck::clawcfg {

namespace {

const std::string* textOf(const json::Value* v) { return v && v->is_string() ? &v->text() : nullptr; }

bool deckKeyed(const json::Value* entry) {
  if (!entry || !entry->is_object()) return false;
  const std::string* key = textOf(entry->FindLast("api_key"));
  return key && HasPrefix(*key, kDeckKeyPrefix);
}

}  // namespace

primarySplit splitNullClawPrimary(std::string_view primary, const json::Value& providers) {
  primarySplit best;
  for (const auto& m : providers.members()) {
    if (primary.size() > m.key.size() && HasPrefix(primary, m.key) && primary[m.key.size()] == '/' &&
        (!best.found || m.key.size() > best.provider.size())) {
      best = {m.key, std::string(primary.substr(m.key.size() + 1)), true};
    }
  }
  if (best.found) return best;
  size_t slash = primary.find('/');
  if (slash != std::string_view::npos && slash > 0 && !HasPrefix(primary, "custom:")) {
    return {std::string(primary.substr(0, slash)), std::string(primary.substr(slash + 1)), true};
  }
  return {};
}

Result<clawPlan> planNullClaw(const std::string& home, const planArgs& args) {
  const std::string path = JoinPath(JoinPath(home, ".nullclaw"), "config.json");
  auto ex = readExisting(path);
  if (!ex) return Fail(ex.error());
  auto root = parseJSONObject(path, ex->bytes);
  if (!root) return Fail(root.error());

  // A member added to or removed from the root moves the others, so the
  // pointers below are taken after the last root-level change.
  for (const char* top : {"models", "agents"}) {
    if (auto r = childMap(*root, top, "配置"); !r) return Fail(r.error());
  }
  if (json::Value* list = root->FindLast("model_list"); list && list->is_array()) {
    json::Value kept = json::Value::Array();
    for (auto& item : list->items()) {
      const std::string* name = item.is_object() ? textOf(item.FindLast("name")) : nullptr;
      if (name && *name == "code-deck") continue;
      kept.Push(std::move(item));
    }
    if (kept.items().empty()) {
      root->Remove("model_list");
    } else {
      *list = std::move(kept);
    }
  }
  auto providers = childMap(*root->FindLast("models"), "providers", "models");
  if (!providers) return Fail(providers.error());
  auto defaults = childMap(*root->FindLast("agents"), "defaults", "agents");
  if (!defaults) return Fail(defaults.error());

  json::Value primaryObj;  // null while there is none
  std::string primary;
  if (const json::Value* m = (*defaults)->FindLast("model")) {
    if (m->is_object()) {
      primaryObj = *m;
      if (const std::string* t = textOf(m->FindLast("primary"))) primary = *t;
    } else if (m->is_string()) {
      primary = m->text();
    }
  }

  std::string providerID, currentModel;
  auto split = splitNullClawPrimary(primary, **providers);
  if (split.found && HasPrefix(split.provider, "custom:") && deckKeyed((*providers)->FindLast(split.provider))) {
    currentModel = split.model;
    if (!args.connect) providerID = split.provider;
  }

  std::string endpoint;
  if (args.connect) {
    auto ep = requireEndpoint(args.endpoint);
    if (!ep) return Fail(ep.error());
    endpoint = std::string(TrimRight(*ep, "/"));
    providerID = "custom:" + endpoint;
  } else if (providerID.empty()) {
    if (!split.found) return Fail("NullClaw 还没有接入网关，无法单独设置模型。请先点「接入网关」，再选择模型");
    providerID = split.provider;
  }

  std::string model(TrimSpace(args.model));
  if (model.empty()) model = currentModel;
  if (model.empty()) model = kDefaultClawModel;

  if (args.connect) {
    std::vector<std::string> stale;
    for (const auto& m : (*providers)->members()) {
      if (m.key != providerID && HasPrefix(m.key, "custom:") && deckKeyed(&m.value)) stale.push_back(m.key);
    }
    for (const auto& k : stale) (*providers)->Remove(k);
  }

  if (args.connect) {
    json::Value entry = json::Value::Object();
    if (const json::Value* old = (*providers)->FindLast(providerID); old && old->is_object()) entry = *old;
    std::string key(TrimSpace(args.key));
    if (!key.empty()) entry.Set("api_key", json::Value::String(key));
    entry.Set("base_url", json::Value::String(endpoint));
    (*providers)->Set(providerID, std::move(entry));
  }

  if (!primaryObj.is_object()) primaryObj = json::Value::Object();
  primaryObj.Set("primary", json::Value::String(providerID + "/" + model));
  (*defaults)->Set("model", std::move(primaryObj));

  clawPlan plan{"nullclaw", {}};
  plan.Writes.push_back({path, 0600, ex->bytes, ex->existed, patchJSONObject(ex->bytes, *root)});
  return plan;
}

}  // namespace deck::clawcfg

#include "app/gateway/relay_audit.h"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "audit/audit.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "relay/router.h"
#include "relay/rules.h"
#include "relay/strategy.h"
#include "secretbox/secretbox.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNoStore = "relay store not initialized";

relay::Store* store() { return Core().relayStore.get(); }
relay::Router* router() { return Core().relayRouter.get(); }
audit::Journal* journal() { return Core().auditJournal.get(); }

std::optional<Error> errOf(const Result<void>& r) { return r ? std::nullopt : std::optional<Error>(r.error()); }

// What the journal names a channel by: its name, else its id.
std::string channelTarget(const relay::RelayEndpoint& e) { return e.Name.empty() ? e.ID : e.Name; }

std::optional<relay::RelayEndpoint> findChannel(std::string_view id) {
  if (!store()) return std::nullopt;
  auto list = store()->ListEndpoints();
  if (!list) return std::nullopt;
  for (const auto& e : *list) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

Result<Json> objectOf(const audit::Entry& e, const audit::JsonPtr& v, std::string_view which) {
  if (!v || !v->is_object()) return Fail(Errorf("undo %s: missing %s snapshot", e.operation, which));
  return *v;
}

Result<void> undoChannelSave(const audit::Entry& e) {
  relay::Store* st = store();
  if (!st) return Fail(Error(std::string(kNoStore)));
  if (!e.before || e.before->is_null()) {
    // A channel the save created goes again, with whatever came to name it.
    auto after = objectOf(e, e.after, "After");
    if (!after) return Fail(after.error());
    const std::string id = after->value("id", "");
    if (id.empty()) return Fail(Errorf("undo %s: the saved channel has no id", e.operation));
    if (auto r = st->DeleteEndpoint(id); !r) return r;
    if (router()) {
      if (auto r = router()->ForgetEndpoint(id); !r) return Fail(r.error());
    }
    return {};
  }
  auto before = objectOf(e, e.before, "Before");
  if (!before) return Fail(before.error());
  auto channel = ChannelFromAuditValue(*before);
  if (!channel) return Fail(channel.error());
  return st->SaveEndpoint(std::move(*channel));
}

Result<void> undoChannelDelete(const audit::Entry& e) {
  relay::Store* st = store();
  if (!st) return Fail(Error(std::string(kNoStore)));
  auto before = objectOf(e, e.before, "Before");
  if (!before) return Fail(before.error());
  auto channel = ChannelFromAuditValue(before->value("channel", Json::object()));
  if (!channel) return Fail(channel.error());
  const std::string id = channel->ID;
  if (auto r = st->SaveEndpoint(std::move(*channel)); !r) return r;
  // Tools mapped elsewhere since keep their new channel.
  if (auto tools = before->find("tools"); tools != before->end() && tools->is_array() && !tools->empty()) {
    auto mapping = st->GetToolMapping();
    if (!mapping) return Fail(mapping.error());
    for (const auto& t : *tools) {
      if (t.is_string()) mapping->try_emplace(t.get<std::string>(), id);
    }
    if (auto r = st->SaveToolMapping(*mapping); !r) return r;
  }
  if (auto rules = before->find("rules"); router() && rules != before->end() && rules->is_array() && !rules->empty()) {
    std::vector<relay::Rule> list = router()->Rules();
    for (const auto& item : *rules) {
      auto v = json::ParseValue(item.dump());
      if (!v) return Fail(v.error());
      auto rule = relay::RuleFromJSON(*v);
      if (!rule) return Fail(rule.error());
      list.push_back(std::move(*rule));
    }
    if (auto r = router()->SaveRules(list); !r) return r;
  }
  return {};
}

Result<void> undoMapping(const audit::Entry& e) {
  relay::Store* st = store();
  if (!st) return Fail(Error(std::string(kNoStore)));
  auto before = objectOf(e, e.before, "Before");
  if (!before) return Fail(before.error());
  relay::ToolRelayMapping mapping;
  for (auto it = before->begin(); it != before->end(); ++it) {
    if (it->is_string()) mapping[it.key()] = it->get<std::string>();
  }
  return st->SaveToolMapping(mapping);
}

Result<void> undoRouting(const audit::Entry& e) {
  if (!router()) return Fail(std::string(relay::kRouterNotReady));
  auto before = objectOf(e, e.before, "Before");
  if (!before) return Fail(before.error());
  auto s = relay::RoutingSettingsFromJSON(before->dump());
  if (!s) return Fail(s.error());
  return router()->SetSettings(*s);
}

Result<void> undoRules(const audit::Entry& e) {
  if (!router()) return Fail(std::string(relay::kRouterNotReady));
  auto before = objectOf(e, e.before, "Before");
  if (!before) return Fail(before.error());
  const std::string yaml = before->value("yaml", "");
  if (TrimSpace(yaml).empty()) return router()->SaveRules({});
  return router()->LoadRulesYAML(yaml);
}

}  // namespace

Json ChannelAuditValue(const relay::RelayEndpoint& e) {
  Json j = relay::RelayEndpointToJSON(e);
  j.erase("apiKey");
  j.erase("extraKeys");
  j.erase("latencyMs");
  j.erase("healthy");
  j.erase("lastChecked");
  // A key that cannot be sealed is left out rather than written in clear.
  if (!e.APIKey.empty()) {
    if (auto sealed = secretbox::Seal(e.APIKey)) j["apiKeySealed"] = *sealed;
  }
  if (!e.ExtraKeys.empty()) {
    Json extra = Json::array();
    for (const auto& k : e.ExtraKeys) {
      if (auto sealed = secretbox::Seal(k)) extra.push_back(*sealed);
    }
    j["extraKeysSealed"] = std::move(extra);
  }
  // Extra body values may carry credentials too: the store seals them, so does the entry.
  j.erase("extraBody");
  if (!e.ExtraBody.empty()) {
    Json body = Json::object();
    for (const auto& [k, raw] : e.ExtraBody) {
      if (auto sealed = secretbox::Seal(raw)) body[k] = *sealed;
    }
    j["extraBodySealed"] = std::move(body);
  }
  return j;
}

Result<relay::RelayEndpoint> ChannelFromAuditValue(const Json& j) {
  if (!j.is_object()) return Fail(Error("channel record is not an object"));
  Json form = j;
  form.erase("apiKeySealed");
  form.erase("extraKeysSealed");
  form.erase("extraBodySealed");
  if (auto it = j.find("extraBodySealed"); it != j.end() && it->is_object()) {
    Json body = Json::object();
    for (auto m = it->begin(); m != it->end(); ++m) {
      auto raw = secretbox::Open(m->is_string() ? m->get<std::string>() : "");
      if (!raw) return Fail(Errorf("open the channel's request body: %w", raw.error()));
      auto v = json::Unmarshal(*raw);
      if (!v) return Fail(v.error());
      body[m.key()] = std::move(*v);
    }
    form["extraBody"] = std::move(body);
  }
  auto e = relay::RelayEndpointFromJSON(form);
  if (!e) return Fail(e.error());
  if (auto it = j.find("apiKeySealed"); it != j.end() && it->is_string()) {
    auto key = secretbox::Open(it->get<std::string>());
    if (!key) return Fail(Errorf("open the channel's key: %w", key.error()));
    e->APIKey = std::move(*key);
  }
  if (auto it = j.find("extraKeysSealed"); it != j.end() && it->is_array()) {
    e->ExtraKeys.clear();
    for (const auto& s : *it) {
      if (!s.is_string()) continue;
      auto key = secretbox::Open(s.get<std::string>());
      if (!key) return Fail(Errorf("open the channel's key: %w", key.error()));
      e->ExtraKeys.push_back(std::move(*key));
    }
  }
  return e;
}

Result<void> SaveChannelAudited(relay::RelayEndpoint e) {
  relay::Store* st = store();
  if (!st) return Fail(Error(std::string(kNoStore)));
  std::set<std::string> known;
  std::optional<relay::RelayEndpoint> before;
  if (auto list = st->ListEndpoints()) {
    for (const auto& x : *list) {
      known.insert(x.ID);
      if (!e.ID.empty() && x.ID == e.ID) before = x;
    }
  }
  const relay::RelayEndpoint asked = e;
  auto saved = st->SaveEndpoint(std::move(e));
  // A new channel's id is the one the list did not have before.
  std::optional<relay::RelayEndpoint> after;
  if (saved) {
    if (auto list = st->ListEndpoints()) {
      for (const auto& x : *list) {
        if (asked.ID.empty() ? !known.contains(x.ID) : x.ID == asked.ID) after = x;
      }
    }
  }
  const relay::RelayEndpoint& shown = after ? *after : asked;
  audit::RecordOutcomeFull(journal(), kChannelSaveOp, channelTarget(shown),
                           before ? audit::Value(ChannelAuditValue(*before)) : nullptr,
                           audit::Value(ChannelAuditValue(shown)), errOf(saved));
  return saved;
}

Result<ChannelDeleteResult> DeleteChannelAudited(std::string_view id) {
  relay::Store* st = store();
  if (!st) return Fail(Error(std::string(kNoStore)));
  auto channel = findChannel(id);
  bool team = false;
  if (channel) {
    // The store would answer ok and keep listing it, which tells the page a lie.
    if (relay::IsHostedChannel(*channel)) {
      return Fail(Errorf("「%s」是内置渠道，不能删除；不想让它参与路由，可在路由设置里关闭官方渠道", channel->Name));
    }
    team = relay::IsJoinedTeamName(channel->Name);
  }
  const std::string target = channel ? channelTarget(*channel) : std::string(id);
  Json before = Json::object();
  if (channel) before["channel"] = ChannelAuditValue(*channel);
  auto record = [&](const Json& taken, const std::optional<Error>& err) {
    Json b = before;
    for (auto it = taken.begin(); it != taken.end(); ++it) b[it.key()] = *it;
    audit::RecordOutcomeFull(journal(), kChannelDeleteOp, target, channel ? audit::Value(b) : nullptr, nullptr, err);
  };
  if (auto r = st->DeleteEndpoint(id); !r) {
    record(Json::object(), r.error());
    return Fail(r.error());
  }
  ChannelDeleteResult out;
  Json taken = Json::object();
  if (relay::Router* rt = router()) {
    // A joined team hands its tools and rules to the next team first.
    if (team) {
      if (auto r = rt->ReconcileJoinedTeamsAfterDelete(id); !r) {
        record(taken, r.error());
        return Fail(r.error());
      }
    }
    auto gone = rt->ForgetEndpoint(id);
    if (!gone) {
      record(taken, gone.error());
      return Fail(gone.error());
    }
    out.removedTools = gone->Tools;
    Json rules = Json::array();
    for (const auto& rule : gone->Rules) {
      out.removedRules.push_back(rule.Name);
      rules.push_back(relay::ToJSON(rule));
    }
    taken["tools"] = out.removedTools;
    taken["rules"] = std::move(rules);
  }
  record(taken, std::nullopt);
  return out;
}

void RegisterRelayUndo(audit::Journal* journal) {
  if (journal == nullptr) return;
  journal->Register(std::string(kChannelSaveOp), undoChannelSave);
  journal->Register(std::string(kChannelDeleteOp), undoChannelDelete);
  journal->Register(std::string(kMappingSaveOp), undoMapping);
  journal->Register(std::string(kRoutingSaveOp), undoRouting);
  journal->Register(std::string(kRulesSaveOp), undoRules);
}

}  // namespace deck::app

#include "localstack/connect.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "localstack/errors.h"
#include "localstack/importer.h"
#include "secretbox/secretbox.h"

namespace deck::localstack {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kEmptyRules = "rules: []\n";
constexpr std::string_view kActionAdd = "add";
constexpr std::string_view kActionUpdate = "update";
constexpr std::string_view kActionNone = "none";

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Plain only where no YAML reader could take the word for anything but a
// string; everything else double-quoted (a JSON string is a valid one).
std::string scalar(std::string_view s) {
  static const std::vector<std::string_view> kWords = {"true", "false", "yes", "no", "on", "off", "null", "y", "n"};
  bool plain = !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  for (char c : s) {
    if (!plain) break;
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '/';
  }
  if (plain) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    plain = std::find(kWords.begin(), kWords.end(), lower) == kWords.end();
  }
  if (plain) return std::string(s);
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<relay::Rule>> parseLenient(std::string_view text) {
  if (blank(text)) return std::vector<relay::Rule>{};
  return relay::DecodeRulesYAML(text, false);
}

std::string emptyOr(const Backup& b) { return b.RulesExisted ? b.RulesBefore : std::string(kEmptyRules); }

// The message of a change that stands only partly taken back.
deck::Error partlyUndone(const std::vector<std::string>& left, const std::string& channel, const std::string& rule,
                         const deck::Error& cause) {
  return WrapErr(CodeConnect,
                 "the change could not be recorded, and taking it back was only partly possible (still in place: " +
                     Join(left, ", ") + "); remove the channel " + channel + " and the rule " + rule + " by hand",
                 cause);
}

Json endpointJSON(const relay::RelayEndpoint& e, bool seal, std::optional<deck::Error>& err) {
  Json j = relay::RelayEndpointToJSON(e);
  if (!seal) return j;
  auto sealOne = [&](const std::string& v) -> std::string {
    if (v.empty()) return v;
    auto s = secretbox::Seal(v);
    if (!s) {
      if (!err) err = s.error();
      return std::string();
    }
    return *s;
  };
  j["apiKey"] = sealOne(e.APIKey);
  if (!e.ExtraKeys.empty()) {
    Json keys = Json::array();
    for (const auto& k : e.ExtraKeys) keys.push_back(sealOne(k));
    j["extraKeys"] = std::move(keys);
  }
  return j;
}

Result<std::string> openValue(const std::string& v) {
  if (!secretbox::IsSealed(v)) return v;
  return secretbox::Open(v);
}

}  // namespace

std::string channelID(const LocalRuntimeSpec& rt) { return "localstack-" + rt.ID; }
std::string ruleName(std::string_view tag) { return "localstack-" + std::string(tag); }

std::string servedPrefix(std::string_view tag) {
  if (HasPrefix(tag, "deck-")) return "deck-";
  return std::string(tag);
}

relay::RelayEndpoint plannedEndpoint(const LocalRuntimeSpec& rt, std::string_view tag) {
  relay::RelayEndpoint e;
  e.ID = channelID(rt);
  e.Name = "本机模型 · " + rt.DisplayName;
  e.Kind = "custom";
  e.URL = rt.APIBase;
  e.APIKey = std::string(kPlaceholderKey);
  e.Description = "Deck 添加:本机运行的模型,只处理模型名以 " + std::string(tag) + " 开头的请求";
  e.ServesOnlyModelPrefix = servedPrefix(tag);
  return e;
}

relay::Rule plannedRule(const LocalRuntimeSpec& rt, std::string_view tag) {
  relay::Rule r;
  r.Name = ruleName(tag);
  r.MatchModelPrefix = std::string(tag);
  r.PreferEndpointID = channelID(rt);
  return r;
}

std::string ConnectPlan::Describe() const {
  return Sprintf("channel %s (%s), rule %s (%s)", Endpoint.ID, EndpointAction, Rule.Name, RuleAction);
}

void to_json(Json& j, const ConnectPlan& p) {
  j = Json{{"modelTag", p.ModelTag},
           {"runtime", p.Runtime},
           {"endpoint", relay::RelayEndpointToJSON(p.Endpoint)},
           {"endpointAction", p.EndpointAction},
           {"rule", relay::ToJSON(p.Rule)},
           {"ruleAction", p.RuleAction},
           {"rulesBefore", p.RulesBefore},
           {"rulesAfter", p.RulesAfter},
           {"nothing", p.Nothing},
           {"routerWasIdle", p.RouterWasIdle},
           {"commentsLost", p.CommentsLost},
           {"customFieldsLost", p.CustomFieldsLost}};
}

void to_json(Json& j, const ConnectResult& r) { j = Json{{"backupId", r.BackupID}, {"changed", r.Changed}}; }

// ---- rules text ----

std::string marshalRules(const std::vector<relay::Rule>& rules) {
  if (rules.empty()) return std::string(kEmptyRules);
  std::string out = "rules:\n";
  const std::string in = "    ";
  for (const auto& r : rules) {
    out += "  - name: " + scalar(r.Name) + "\n";
    if (!r.MatchTool.empty()) out += in + "match_tool: " + scalar(r.MatchTool) + "\n";
    if (!r.MatchModelPrefix.empty()) out += in + "match_model_prefix: " + scalar(r.MatchModelPrefix) + "\n";
    if (r.MinTokens != 0) out += in + "min_tokens: " + std::to_string(r.MinTokens) + "\n";
    if (r.MaxTokens != 0) out += in + "max_tokens: " + std::to_string(r.MaxTokens) + "\n";
    if (r.HasTools) out += in + "has_tools: " + (*r.HasTools ? "true" : "false") + "\n";
    if (r.Time) {
      const std::string in2 = in + "  ";
      out += in + "time:\n";
      if (!r.Time->From.empty()) out += in2 + "from: " + scalar(r.Time->From) + "\n";
      if (!r.Time->To.empty()) out += in2 + "to: " + scalar(r.Time->To) + "\n";
      if (!r.Time->Days.empty()) {
        out += in2 + "days:\n";
        for (const auto& d : r.Time->Days) out += in2 + "  - " + scalar(d) + "\n";
      }
    }
    if (!r.PreferEndpointID.empty()) out += in + "prefer_endpoint_id: " + scalar(r.PreferEndpointID) + "\n";
    if (!r.PauseEndpointID.empty()) out += in + "pause_endpoint_id: " + scalar(r.PauseEndpointID) + "\n";
  }
  return out;
}

std::string withRule(const std::vector<relay::Rule>& rules, const relay::Rule& rule) {
  std::vector<relay::Rule> list{rule};
  for (const auto& r : rules) {
    if (r.Name != rule.Name) list.push_back(r);
  }
  return marshalRules(list);
}

std::string withoutRule(const std::vector<relay::Rule>& rules, std::string_view name) {
  std::vector<relay::Rule> list;
  for (const auto& r : rules) {
    if (r.Name != name) list.push_back(r);
  }
  return marshalRules(list);
}

bool hasYAMLComment(std::string_view text) {
  for (const auto& line : Split(text, "\n")) {
    if (HasPrefix(TrimSpace(line), "#")) return true;
  }
  return false;
}

bool hasUnknownRulesKeys(std::string_view text) {
  if (blank(text)) return false;
  auto strict = relay::DecodeRulesYAML(text, true);
  if (strict) return false;
  // A text of comments only holds no document: nothing of it is lost.
  return strict.error().message().find("holds no YAML document") == std::string::npos;
}

bool endpointStillReferenced(std::string_view rules_text, std::string_view endpoint_id) {
  auto rules = parseLenient(rules_text);
  if (!rules) return true;
  return std::any_of(rules->begin(), rules->end(),
                     [&](const relay::Rule& r) { return r.PreferEndpointID == endpoint_id; });
}

// ---- planning ----

Result<ConnectPlan> PlanConnect(const std::vector<relay::RelayEndpoint>& endpoints,
                                const std::optional<relay::ToolRelayMapping>& mapping, std::string_view rules_text,
                                const LocalRuntimeSpec& rt, const LocalModelSpec& model) {
  if (!ValidTag(model.Tag) || rt.ID.empty() || rt.APIBase.empty()) {
    return Fail(Errf(CodeInput, "runtime or model data is incomplete"));
  }
  ConnectPlan p;
  p.ModelTag = model.Tag;
  p.Runtime = rt.ID;
  p.Endpoint = plannedEndpoint(rt, model.Tag);
  p.EndpointAction = std::string(kActionAdd);
  int user_channels = 0;
  for (const auto& e : endpoints) {
    if (e.Kind != "kavra") ++user_channels;
    if (e.ID != p.Endpoint.ID) continue;
    // The description is ours to word; a changed one is no reason to rewrite the channel.
    const bool same = e.URL == p.Endpoint.URL && e.APIKey == p.Endpoint.APIKey && e.Name == p.Endpoint.Name &&
                      e.Kind == p.Endpoint.Kind && e.ServesOnlyModelPrefix == p.Endpoint.ServesOnlyModelPrefix;
    p.EndpointAction = std::string(same ? kActionNone : kActionUpdate);
  }
  p.RulesBefore = std::string(rules_text);
  std::vector<relay::Rule> parsed;
  if (!blank(rules_text)) {
    auto rules = relay::DecodeRulesYAML(rules_text, false);
    if (!rules) {
      return Fail(WrapErr(CodeConnect, "the routing rules file cannot be read, so nothing was changed", rules.error()));
    }
    parsed = std::move(*rules);
    p.CommentsLost = hasYAMLComment(rules_text);
    p.CustomFieldsLost = hasUnknownRulesKeys(rules_text);
  }
  p.RouterWasIdle = user_channels == 0 && parsed.empty() && (!mapping || mapping->empty());
  p.Rule = plannedRule(rt, model.Tag);
  p.RuleAction = std::string(kActionAdd);
  for (const auto& r : parsed) {
    if (r.Name == p.Rule.Name) p.RuleAction = std::string(r == p.Rule ? kActionNone : kActionUpdate);
  }
  p.Nothing = p.EndpointAction == kActionNone && p.RuleAction == kActionNone;
  if (p.RuleAction == kActionNone) {
    p.RulesAfter = p.RulesBefore;
  } else {
    p.RulesAfter = withRule(parsed, p.Rule);
  }
  const bool changes = p.RulesAfter != p.RulesBefore;
  p.CommentsLost = p.CommentsLost && changes;
  p.CustomFieldsLost = p.CustomFieldsLost && changes;
  return p;
}

// ---- backups ----

std::string backupID(const Time& at, std::string_view random_hex) {
  const CivilTime c = at.UTC().Civil();
  return Sprintf("lsb-%04d%02d%02dT%02d%02d%02d-%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 std::string(random_hex));
}

bool validBackupID(std::string_view id) {
  // ^lsb-[0-9]{8}T[0-9]{6}-[0-9a-f]{8}$
  if (id.size() != 4 + 8 + 1 + 6 + 1 + 8 || !HasPrefix(id, "lsb-")) return false;
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (id[i] < '0' || id[i] > '9') return false;
    }
    return true;
  };
  if (!digits(4, 8) || id[12] != 'T' || !digits(13, 6) || id[19] != '-') return false;
  for (size_t i = 20; i < id.size(); ++i) {
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

std::string backupDir(const Store& store) { return JoinPath(store.Dir(), kBackupsDir); }

Result<std::string> encodeBackup(const Backup& b) {
  Json j = Json::object();
  j["id"] = b.ID;
  j["createdAt"] = FormatRFC3339Nano(b.CreatedAt.UTC());
  j["modelTag"] = b.ModelTag;
  j["runtime"] = b.Runtime;
  if (b.EndpointBefore) {
    std::optional<deck::Error> err;
    j["endpointBefore"] = endpointJSON(*b.EndpointBefore, true, err);
    if (err) return Fail(*err);
  }
  j["rulesBefore"] = b.RulesBefore;
  j["rulesExisted"] = b.RulesExisted;
  j["rulesAfter"] = b.RulesAfter;
  j["applied"] = b.Applied;
  if (b.Restored) j["restored"] = true;
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<void> writeBackup(const std::string& dir, const Backup& b) {
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(WrapErr(CodeBackup, "cannot create the backup folder", r.error()));
  auto text = encodeBackup(b);
  if (!text) return Fail(WrapErr(CodeBackup, "cannot encode the backup", text.error()));
  if (auto r = atomicfile::WriteFile(JoinPath(dir, b.ID + ".json"), *text, 0600); !r) {
    return Fail(WrapErr(CodeBackup, "cannot write the backup", r.error()));
  }
  return {};
}

Result<Backup> ReadBackup(const std::string& dir, std::string_view id) {
  if (!validBackupID(id)) return Fail(Errf(CodeInput, "bad backup id"));
  auto text = ReadFile(JoinPath(dir, std::string(id) + ".json"));
  if (!text) return Fail(WrapErr(CodeBackup, "the backup was not found", text.error()));
  auto damaged = [](std::string why) { return Fail(WrapErr(CodeBackup, "the backup is damaged", deck::Error(why))); };
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
  try {
    Backup b;
    b.ID = j.value("id", "");
    auto at = ParseRFC3339(j.value("createdAt", ""));
    if (!at) return damaged("bad createdAt");
    b.CreatedAt = *at;
    b.ModelTag = j.value("modelTag", "");
    b.Runtime = j.value("runtime", "");
    if (auto it = j.find("endpointBefore"); it != j.end() && !it->is_null()) {
      Json e = *it;
      if (e.contains("apiKey") && e["apiKey"].is_string()) {
        auto k = openValue(e["apiKey"].get<std::string>());
        if (!k) return Fail(WrapErr(CodeBackup, "the backup is damaged", k.error()));
        e["apiKey"] = *k;
      }
      if (e.contains("extraKeys") && e["extraKeys"].is_array()) {
        for (auto& v : e["extraKeys"]) {
          if (!v.is_string()) continue;
          auto k = openValue(v.get<std::string>());
          if (!k) return Fail(WrapErr(CodeBackup, "the backup is damaged", k.error()));
          v = *k;
        }
      }
      auto ep = relay::RelayEndpointFromJSON(e);
      if (!ep) return Fail(WrapErr(CodeBackup, "the backup is damaged", ep.error()));
      b.EndpointBefore = std::move(*ep);
    }
    b.RulesBefore = j.value("rulesBefore", "");
    b.RulesExisted = j.value("rulesExisted", false);
    b.RulesAfter = j.value("rulesAfter", "");
    b.Applied = j.value("applied", false);
    b.Restored = j.value("restored", false);
    if (b.ID != id) return damaged("the id inside differs");
    return b;
  } catch (const std::exception& e) {
    return damaged(e.what());
  }
}

Time ConnectDeps::now() const { return Clock ? Clock() : Now(); }

std::string ConnectDeps::newID() const {
  if (RandomID) return RandomID();
  auto bytes = RandomBytes(4);
  if (!bytes) return "00000000";
  std::string out;
  for (unsigned char c : *bytes) out += Sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

Result<void> ConnectDeps::writeBackup(const std::string& dir, const Backup& b) const {
  if (BackupWriter) return BackupWriter(dir, b);
  return localstack::writeBackup(dir, b);
}

// ---- applying and taking back ----

Result<void> restoreEndpoint(RelayAPI* relay, const std::optional<relay::RelayEndpoint>& before,
                             const std::string& id, std::string_view tag) {
  if (!before) return relay->DeleteEndpoint(id);
  relay::RelayEndpoint e = *before;
  // A channel of ours written before it carried its served prefix would
  // otherwise take every model's requests.
  if (HasPrefix(e.ID, "localstack-") && e.ServesOnlyModelPrefix.empty() && !tag.empty()) {
    e.ServesOnlyModelPrefix = servedPrefix(tag);
  }
  return relay->SaveEndpoint(e);
}

deck::Error undoApplied(const ConnectPlan& plan, const Backup& b, RelayAPI* relay, RulesAPI* rules,
                        const deck::Error& cause) {
  std::vector<std::string> left;
  if (plan.RuleAction != kActionNone) {
    if (!rules->LoadRulesYAML(emptyOr(b))) left.push_back("routing rule");
  }
  if (plan.EndpointAction != kActionNone) {
    if (!restoreEndpoint(relay, b.EndpointBefore, plan.Endpoint.ID, plan.ModelTag)) left.push_back("channel");
  }
  if (left.empty()) return WrapErr(CodeConnect, "the change could not be recorded, so it was taken back", cause);
  return partlyUndone(left, plan.Endpoint.ID, plan.Rule.Name, cause);
}

Result<ConnectResult> ApplyConnect(Store* store, const ConnectDeps& deps, const LocalRuntimeSpec& rt,
                                   const LocalModelSpec& model) {
  if (!deps.Relay || !deps.Rules || !store) return Fail(Errf(CodeConnect, "the gateway channel list is not available"));
  auto endpoints = deps.Relay->ListEndpoints();
  if (!endpoints) return Fail(WrapErr(CodeConnect, "cannot read the channel list", endpoints.error()));
  std::optional<relay::ToolRelayMapping> mapping;
  if (auto m = deps.Relay->GetToolMapping()) mapping = std::move(*m);
  const std::string rules_text = deps.Rules->RulesYAML();

  auto plan = PlanConnect(*endpoints, mapping, rules_text, rt, model);
  if (!plan) return Fail(plan.error());
  if (plan->Nothing) return ConnectResult{};

  Backup b;
  b.ID = backupID(deps.now(), deps.newID());
  b.CreatedAt = deps.now().UTC();
  b.ModelTag = plan->ModelTag;
  b.Runtime = rt.ID;
  for (const auto& e : *endpoints) {
    if (e.ID == plan->Endpoint.ID) b.EndpointBefore = e;
  }
  b.RulesBefore = rules_text;
  b.RulesExisted = !blank(rules_text);
  b.RulesAfter = plan->RulesAfter;
  const std::string dir = backupDir(*store);
  if (auto r = deps.writeBackup(dir, b); !r) return Fail(r.error());

  if (plan->EndpointAction != kActionNone) {
    if (auto r = deps.Relay->SaveEndpoint(plan->Endpoint); !r) {
      return Fail(WrapErr(CodeConnect, "cannot add the channel", r.error()));
    }
  }
  if (plan->RuleAction != kActionNone) {
    if (auto r = deps.Rules->LoadRulesYAML(plan->RulesAfter); !r) {
      if (!restoreEndpoint(deps.Relay.get(), b.EndpointBefore, plan->Endpoint.ID, plan->ModelTag)) {
        // "taken back" would be false: say what is still there.
        return Fail(partlyUndone({"channel"}, plan->Endpoint.ID, plan->Rule.Name, r.error()));
      }
      return Fail(WrapErr(CodeConnect, "cannot add the routing rule; the channel was taken back", r.error()));
    }
  }

  b.Applied = true;
  if (auto r = deps.writeBackup(dir, b); !r) return Fail(undoApplied(*plan, b, deps.Relay.get(), deps.Rules.get(), r.error()));
  std::vector<std::string> trimmed;
  auto recorded = store->update([&](State& s) {
    trimmed.clear();
    s.Backups.push_back(b.ID);
    while (s.Backups.size() > kKeptBackups) {
      trimmed.push_back(s.Backups.front());
      s.Backups.erase(s.Backups.begin());
    }
  });
  if (!recorded) {
    (void)::unlink(JoinPath(dir, b.ID + ".json").c_str());
    return Fail(undoApplied(*plan, b, deps.Relay.get(), deps.Rules.get(), recorded.error()));
  }
  // Only once the shorter list is saved: a failed save must not leave listed ids without files.
  for (const auto& id : trimmed) {
    if (validBackupID(id)) (void)::unlink(JoinPath(dir, id + ".json").c_str());
  }
  return ConnectResult{b.ID, true};
}

Result<void> RestoreConnect(std::string_view id, Store* store, RelayAPI* relay, RulesAPI* rules) {
  if (!rules || !relay || !store) return Fail(Errf(CodeConnect, "the gateway channel list is not available"));
  const std::string dir = backupDir(*store);
  auto read = ReadBackup(dir, id);
  if (!read) return Fail(read.error());
  Backup b = std::move(*read);
  if (!b.Applied) return Fail(Errf(CodeBackup, "this backup belongs to a change that was never completed"));
  if (b.Restored) return Fail(Errf(CodeBackup, "this backup was already restored"));

  const std::string rule_name = ruleName(b.ModelTag);
  const std::string current = rules->RulesYAML();
  std::optional<std::string> load;
  if (current == b.RulesAfter) {
    load = emptyOr(b);
  } else if (b.RulesExisted && current == b.RulesBefore) {
    // Already as it was.
  } else {
    auto parsed = parseLenient(current);
    if (!parsed) {
      return Fail(WrapErr(CodeConnect,
                          "the routing rules file cannot be read; remove the rule named " + rule_name + " by hand",
                          parsed.error()));
    }
    load = withoutRule(*parsed, rule_name);
  }
  if (load) {
    if (auto r = rules->LoadRulesYAML(*load); !r) {
      return Fail(WrapErr(CodeConnect, "cannot restore the routing rules; nothing was undone", r.error()));
    }
  }

  const std::string channel = "localstack-" + b.Runtime;
  const bool keep = !b.EndpointBefore && endpointStillReferenced(rules->RulesYAML(), channel);
  if (!keep) {
    if (auto r = restoreEndpoint(relay, b.EndpointBefore, channel, b.ModelTag); !r) {
      return Fail(WrapErr(CodeConnect,
                          "partly undone: the routing rule is back to how it was, but the channel could not be "
                          "restored; try again",
                          r.error()));
    }
  }
  b.Restored = true;
  return writeBackup(dir, b);
}

bool ConnectState(const std::vector<relay::RelayEndpoint>& endpoints, std::string_view rules_text,
                  std::string_view tag, const LocalRuntimeSpec& rt) {
  const std::string id = channelID(rt);
  const std::string prefix = servedPrefix(tag);
  const bool channel = std::any_of(endpoints.begin(), endpoints.end(), [&](const relay::RelayEndpoint& e) {
    return e.ID == id && e.URL == rt.APIBase && e.ServesOnlyModelPrefix == prefix;
  });
  if (!channel) return false;
  auto rules = parseLenient(rules_text);
  if (!rules) return false;
  const std::string name = ruleName(tag);
  return std::any_of(rules->begin(), rules->end(), [&](const relay::Rule& r) {
    return r.Name == name && r.PreferEndpointID == id && r.MatchModelPrefix == tag;
  });
}

std::optional<Backup> LatestBackup(Store* store, std::string_view tag) {
  if (!store) return std::nullopt;
  const State s = store->Snapshot();
  const std::string dir = backupDir(*store);
  for (auto it = s.Backups.rbegin(); it != s.Backups.rend(); ++it) {
    auto b = ReadBackup(dir, *it);
    if (b && b->Applied && !b->Restored && b->ModelTag == tag) return std::move(*b);
  }
  return std::nullopt;
}

bool upstreamDiffers(std::string_view url, std::string_view cloud_host) {
  const std::string_view u = TrimSpace(url);
  if (u.empty()) return false;
  auto parsed = ParseURL(u);
  if (!parsed) return true;
  const std::string host = parsed->Hostname();
  if (host.empty()) return true;
  return !EqualFold(host, TrimSpace(cloud_host));
}

}  // namespace deck::localstack

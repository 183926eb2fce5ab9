#include "relay/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"

namespace deck::relay {

const Error& ErrPrivateEndpointUnavailable() {
  static const Error& err = *new Error("router: the private endpoint for this model is not available");
  return err;
}

namespace {

nlohmann::ordered_json channelJSON(const RelayEndpoint& e) {
  RelayEndpoint c = e;
  c.APIKey.clear();
  c.ExtraKeys.clear();
  return RelayEndpointToJSON(c);
}

nlohmann::ordered_json channelsJSON(const std::vector<RelayEndpoint>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : list) out.push_back(channelJSON(e));
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const PickResult& r) {
  nlohmann::ordered_json j;
  j["Endpoint"] = channelJSON(r.Endpoint);
  j["MatchedBy"] = r.MatchedBy;
  j["Healthy"] = channelsJSON(r.Healthy);
  j["Ordered"] = channelsJSON(r.Ordered);
  if (!r.Strategy.empty()) j["strategy"] = r.Strategy;
  if (r.Sticky) j["sticky"] = true;
  if (!r.StickyWhy.empty()) j["stickyWhy"] = r.StickyWhy;
  if (!r.Rested.empty()) j["rested"] = r.Rested;
  if (r.RuleN != 0) j["ruleN"] = r.RuleN;
  if (r.RuleHeld) j["ruleHeld"] = true;
  if (!r.Paused.empty()) j["paused"] = r.Paused;
  if (!r.PausedKept.empty()) j["pausedKept"] = r.PausedKept;
  if (!r.PausedBy.empty()) j["pausedBy"] = r.PausedBy;
  if (!r.HalfOpen.empty()) j["halfOpen"] = r.HalfOpen;
  return j;
}

std::shared_ptr<const Router::ruleSet> Router::makeRuleSet(std::vector<Rule> rules) {
  auto set = std::make_shared<ruleSet>();
  set->sigs.reserve(rules.size());
  for (const auto& r : rules) set->sigs.push_back(ruleSig(r));
  set->rules = std::move(rules);
  return set;
}

NewRouterResult NewRouter(std::string_view data_dir, Store* store, std::shared_ptr<CircuitBreaker> breaker,
                          RouterOptions opts) {
  NewRouterResult out;
  std::unique_ptr<Router> r(new Router());
  r->dataDir_ = std::string(data_dir);
  r->rulesPath_ = JoinPath(data_dir, kRelayRulesFile);
  r->settings_ = std::make_shared<const RoutingSettings>(loadRoutingSettings(data_dir, opts.settingsOps));
  r->now_ = opts.now ? opts.now : [] { return Now(); };
  r->hostedSignedIn_ = std::move(opts.hostedSignedIn);
  r->loc_ = opts.loc;
  r->aff_ = newAffinityClock(r->now_);
  r->store_ = store;
  r->breaker_ = std::move(breaker);
  if (store && r->breaker_) {
    CircuitBreaker* b = r->breaker_.get();
    store->SetEndpointSavedHook([b](const RelayEndpoint& e) {
      std::vector<std::string> ids;
      for (const auto& k : e.Keys()) ids.push_back(KeyID(k));
      b->ForgetKeys(e.ID, ids);
    });
  }
  r->rules_ = Router::makeRuleSet({});
  if (Exists(r->rulesPath_)) {
    auto text = ReadFile(r->rulesPath_);
    if (!text) {
      out.error = Errorf("relay router: load rules: %w", text.error());
    } else if (auto rules = DecodeRulesYAML(*text, false); !rules) {
      out.error = Errorf("relay router: load rules: %w", rules.error());
    } else {
      r->rules_ = Router::makeRuleSet(tolerantRules(*rules));
    }
  }
  out.router = std::move(r);
  return out;
}

RoutingSettings Router::Settings() const {
  std::shared_lock lock(mu_);
  return *settings_;
}

Result<void> Router::SetSettings(const RoutingSettings& s) {
  auto norm = s.Normalize();
  if (!norm) return Fail(norm.error());
  std::lock_guard set(setMu_);
  if (auto r = saveRoutingSettings(dataDir_, *norm); !r) return r;
  auto next = std::make_shared<const RoutingSettings>(std::move(*norm));
  std::unique_lock lock(mu_);
  settings_ = std::move(next);
  return {};
}

std::vector<Rule> Router::Rules() const {
  std::shared_lock lock(mu_);
  return rules_->rules;
}

Result<void> Router::saveRulesFrom(const std::vector<Rule>& validated, const std::vector<RelayEndpoint>* known) {
  if (known) {
    auto exists = [&](const std::string& id) {
      return std::any_of(known->begin(), known->end(), [&](const RelayEndpoint& e) { return e.ID == id; });
    };
    for (size_t i = 0; i < validated.size(); ++i) {
      for (const std::string* id : {&validated[i].PreferEndpointID, &validated[i].PauseEndpointID}) {
        if (!id->empty() && !exists(*id)) {
          return Fail(Errorf("第 %d 条规则指向的渠道 %q 已不存在：请重新选择一个现有渠道", i + 1, *id));
        }
      }
    }
  }
  const std::string text = RulesFileText(validated);
  std::lock_guard write(rulesMu_);
  if (auto r = cfgedit::WriteAtomic(rulesPath_, text, 0600); !r) {
    return Fail(Errorf("保存路由规则失败（无法写入 %s）：请检查数据目录权限、关闭占用该文件的程序后重试：%w", rulesPath_,
                       r.error()));
  }
  auto next = makeRuleSet(validated);
  std::unique_lock lock(mu_);
  rules_ = std::move(next);
  return {};
}

Result<void> Router::SaveRules(const std::vector<Rule>& rules) {
  if (!store_) return Fail(std::string(kRouterNotReady));
  auto validated = ValidateRules(rules, true);
  if (!validated) return Fail(validated.error());
  auto known = store_->ListEndpoints();
  if (!known) return Fail(known.error());
  return saveRulesFrom(*validated, &*known);
}

Result<void> Router::LoadRulesYAML(std::string_view text) {
  auto parsed = DecodeRulesYAML(text, true);
  if (!parsed) return Fail(Errorf("relay router: parse rules: %w", parsed.error()));
  auto validated = ValidateRules(*parsed, false);
  if (!validated) return Fail(Errorf("relay router: %w", validated.error()));
  std::lock_guard write(rulesMu_);
  if (auto r = cfgedit::WriteAtomic(rulesPath_, text, 0600); !r) {
    return Fail(Errorf("relay router: persist rules: %w", r.error()));
  }
  auto next = makeRuleSet(std::move(*validated));
  std::unique_lock lock(mu_);
  rules_ = std::move(next);
  return {};
}

std::string Router::RulesYAML() const { return ReadFile(rulesPath_).value_or(""); }

Result<PickResult> Router::Pick(std::string_view tool, const PickHint& hint) {
  pickOptions opts;
  opts.record = true;
  return pickWith(tool, hint, opts);
}

Result<PickResult> Router::Preview(std::string_view tool, const PickHint& hint) {
  return pickWith(tool, hint, pickOptions{});
}

bool Router::IsActive() const {
  if (!store_) return false;
  {
    std::shared_lock lock(mu_);
    if (!rules_->rules.empty()) return true;
  }
  if (store_->hasUserEndpoints()) return true;
  auto mapping = store_->GetToolMapping();
  return mapping && !mapping->empty();
}

std::vector<std::string> Router::keyIDsOf(const RelayEndpoint& e) const {
  std::vector<std::string> keys = e.Keys();
  std::vector<std::string> out;
  out.reserve(keys.size());
  std::vector<size_t> missing;
  {
    std::shared_lock lock(keyIDMu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = keyIDs_.find(keys[i]);
      out.push_back(it == keyIDs_.end() ? std::string() : it->second);
      if (it == keyIDs_.end()) missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  for (size_t i : missing) out[i] = KeyID(keys[i]);
  std::unique_lock lock(keyIDMu_);
  if (keyIDs_.size() + missing.size() > kMaxKeyIDs) keyIDs_.clear();
  for (size_t i : missing) keyIDs_.emplace(std::move(keys[i]), out[i]);
  return out;
}

RestInfo Router::restOf(const RelayEndpoint& e, std::string_view model) const {
  if (!breaker_) return {};
  return breaker_->RestState(e.ID, keyIDsOf(e), model);
}

bool Router::EndpointResting(const RelayEndpoint& e) const { return restOf(e, "").resting; }

Router::decision Router::decideRule(std::string_view tool, const PickHint& hint, const ruleSet* held_rules,
                                    const std::vector<Rule>& rules, const Time& now, const Time& at, bool record) {
  decision d;
  std::string key;
  if (!hint.SessionKey.empty() && held_rules) {
    key = aff_->Hash(hint.SessionKey);
    key += '|';
    key += ToLowerASCII(TrimSpace(tool));
    key += '|';
    key += hint.Model;
  }
  bool found = false;
  if (!key.empty() && !hint.NewTurn) {
    if (auto sig = rounds_.get(key, now)) {
      if (sig->empty()) {
        d.held = true;
        return d;
      }
      for (size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].IsPause() && held_rules->sigs[i] == *sig) {
          d.pos = static_cast<int>(i);
          d.held = true;
          found = true;
          break;
        }
      }
    }
  }
  if (!found) {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!rules[i].IsPause() && rules[i].matches(tool, hint, at)) {
        d.pos = static_cast<int>(i);
        break;
      }
    }
  }
  if (!key.empty() && record) {
    rounds_.put(key, d.pos >= 0 ? std::string_view(held_rules->sigs[d.pos]) : std::string_view(), now);
  }
  return d;
}

Result<PickResult> Router::pickWith(std::string_view tool, const PickHint& hint, const pickOptions& opts) {
  if (!store_) return Fail(std::string("router not initialised"));
  auto listed = store_->ListEndpoints();
  if (!listed) return Fail(listed.error());
  std::vector<RelayEndpoint>& all = *listed;

  std::shared_ptr<const ruleSet> held;
  std::shared_ptr<const RoutingSettings> settings;
  {
    std::shared_lock lock(mu_);
    held = rules_;
    settings = settings_;
  }
  const bool hostedOn = settings->HostedChannel && hostedSignedIn_ && hostedSignedIn_();
  if (!hostedOn) std::erase_if(all, [](const RelayEndpoint& e) { return IsHostedChannel(e); });
  const std::vector<Rule>& rules = opts.useDraft ? opts.draftRules : held->rules;
  const Zone z = zone();
  const Time now = now_();
  const Time at = z.In(opts.evalAt.IsZero() ? now : opts.evalAt);

  // Every matching pause rule holds its channel out; the first rule naming a channel names it.
  std::vector<std::pair<std::string_view, std::string_view>> pauses;
  for (const auto& r : rules) {
    if (!r.IsPause() || !r.PreferEndpointID.empty() || !r.matches(tool, hint, at)) continue;
    bool seen = std::any_of(pauses.begin(), pauses.end(), [&](const auto& p) { return p.first == r.PauseEndpointID; });
    if (!seen) pauses.emplace_back(r.PauseEndpointID, r.Name);
  }
  auto pausedBy = [&](std::string_view id) -> const std::string_view* {
    for (const auto& p : pauses) {
      if (p.first == id) return &p.second;
    }
    return nullptr;
  };

  const decision d = decideRule(tool, hint, opts.useDraft ? nullptr : held.get(), rules, now, at, opts.record);
  PickResult res;
  std::string preferred;
  if (d.pos >= 0) {
    res.MatchedBy = rules[d.pos].Name;
    preferred = rules[d.pos].PreferEndpointID;
  }
  std::string mapped;
  if ((d.pos < 0 || preferred.empty()) && settings->Strategy.isLatency()) {
    if (auto mapping = store_->GetToolMapping()) {
      if (auto it = mapping->find(std::string(tool)); it != mapping->end()) mapped = it->second;
    }
  }
  if (d.pos >= 0 && HasPrefix(preferred, kLocalStackPrefix)) {
    bool exists = std::any_of(all.begin(), all.end(), [&](const RelayEndpoint& e) { return e.ID == preferred; });
    if (!exists) return Fail(Errorf("%w: model %q", ErrPrivateEndpointUnavailable(), hint.Model));
  }

  // Model scope: channels dedicated to a prefix of the model serve it alone.
  bool scoped = std::any_of(all.begin(), all.end(), [&](const RelayEndpoint& e) {
    return !e.ServesOnlyModelPrefix.empty() && HasPrefix(hint.Model, e.ServesOnlyModelPrefix);
  });
  std::vector<RelayEndpoint> candidates, heldOut;
  candidates.reserve(all.size());
  for (auto& e : all) {
    bool in = scoped ? (!e.ServesOnlyModelPrefix.empty() && HasPrefix(hint.Model, e.ServesOnlyModelPrefix))
                     : e.ServesOnlyModelPrefix.empty();
    if (!in) continue;
    if (!pauses.empty() && pausedBy(e.ID)) {
      heldOut.push_back(std::move(e));
    } else {
      candidates.push_back(std::move(e));
    }
  }

  std::vector<RelayEndpoint> available;
  std::vector<std::pair<Time, RelayEndpoint>> resting, scopedResting;
  available.reserve(all.size());
  auto partition = [&](std::vector<RelayEndpoint>& list) {
    for (auto& e : list) {
      RestInfo ri = restOf(e, hint.Model);
      if (!ri.resting) {
        available.push_back(std::move(e));
      } else {
        (scoped ? scopedResting : resting).emplace_back(ri.until, std::move(e));
      }
    }
  };
  partition(candidates);
  if (available.empty() && resting.empty() && !heldOut.empty()) {
    std::vector<std::string> ids;
    for (const auto& e : heldOut) ids.push_back(e.ID);
    partition(heldOut);
    // Listed in candidate order; a resting channel of a scoped pick was dropped.
    for (const auto& id : ids) {
      bool kept = std::any_of(available.begin(), available.end(), [&](const RelayEndpoint& e) { return e.ID == id; }) ||
                  std::any_of(resting.begin(), resting.end(), [&](const auto& p) { return p.second.ID == id; });
      if (kept) res.PausedKept.push_back(id);
    }
    heldOut.clear();
  }
  auto byRestEnd = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(resting.begin(), resting.end(), byRestEnd);
  // A scoped pick skips its resting channels while one is available; when
  // all rest, the one whose rest ends first is still tried (half-open)
  // rather than failing the request without a try.
  if (available.empty() && resting.empty() && !scopedResting.empty()) {
    std::stable_sort(scopedResting.begin(), scopedResting.end(), byRestEnd);
    res.HalfOpen = scopedResting.front().second.ID;
    resting.push_back(std::move(scopedResting.front()));
  }

  if (available.empty() && resting.empty()) {
    if (scoped) return Fail(Errorf("%w: model %q", ErrPrivateEndpointUnavailable(), hint.Model));
    return Fail(std::string("router: no healthy endpoints available"));
  }

  res.Strategy = settings->Strategy.empty() ? std::string("latency") : std::string(settings->Strategy);
  res.RuleHeld = d.held;
  res.RuleN = d.pos >= 0 ? d.pos + 1 : 0;
  for (const auto& e : heldOut) res.Paused.push_back(e.ID);
  if (!res.Paused.empty() || !res.PausedKept.empty()) {
    for (const auto* list : {&res.Paused, &res.PausedKept}) {
      for (const auto& id : *list) {
        if (const auto* name = pausedBy(id)) res.PausedBy.emplace_back(*name);
      }
    }
    std::sort(res.PausedBy.begin(), res.PausedBy.end());
    res.PausedBy.erase(std::unique(res.PausedBy.begin(), res.PausedBy.end()), res.PausedBy.end());
  }

  auto indexOf = [&](std::string_view id) -> int {
    if (id.empty()) return -1;
    for (size_t i = 0; i < available.size(); ++i) {
      if (available[i].ID == id) return static_cast<int>(i);
    }
    return -1;
  };
  const bool preferredAvailable = indexOf(preferred) >= 0;
  std::string sticky;
  if (!preferredAvailable && !hint.SessionKey.empty()) {
    StickLookup look = aff_->Lookup(hint.SessionKey, settings->Stickiness);
    if (look.endpointID.empty()) {
      res.StickyWhy = look.reason;
    } else if (indexOf(look.endpointID) >= 0) {
      sticky = look.endpointID;
      res.StickyWhy = look.reason;
    } else if (std::any_of(resting.begin(), resting.end(),
                           [&](const auto& p) { return p.second.ID == look.endpointID; })) {
      res.StickyWhy = "resting";
    } else {
      res.StickyWhy = "gone";
    }
  }

  const bool recordOrder = opts.record && !preferredAvailable && sticky.empty();
  // Order by index, choose the head, then move each channel once.
  std::vector<ChannelRef> refs;
  refs.reserve(available.size());
  for (const auto& e : available) refs.push_back(ChannelRef{e.ID, e.LatencyMs});
  std::vector<size_t> idx = strat_.orderIndices(refs, recordOrder, now, *settings);
  int head = -1;
  if (preferredAvailable) {
    head = indexOf(preferred);
  } else if (!sticky.empty()) {
    head = indexOf(sticky);
    res.Sticky = true;
  } else if (!mapped.empty()) {
    head = indexOf(mapped);
  }
  if (head >= 0) {
    auto it = std::find(idx.begin(), idx.end(), static_cast<size_t>(head));
    if (it != idx.end()) std::rotate(idx.begin(), it, it + 1);
  }
  std::vector<RelayEndpoint> order;
  order.reserve(idx.size());
  for (size_t i : idx) order.push_back(std::move(available[i]));

  res.Healthy = std::move(order);
  res.Ordered = res.Healthy;
  for (auto& [_, e] : resting) {
    res.Rested.push_back(e.ID);
    res.Ordered.push_back(std::move(e));
  }
  res.Endpoint = res.Ordered.front();
  return res;
}

}  // namespace deck::relay

/*
 * Runs sample requests against a draft rule list through pickWith and turns each pick into a
 * record ready for display. Both public entry points validate the draft first and load the channel
 * names once, then call previewOne for each sample. The example variant also has judge compare the
 * outcome with the rule the example was made for. Channel ids are turned into names on the way, so
 * judge must be given the same name map that previewOne used.
 */
#include "relay/preview.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "relay/router.h"

namespace deck::relay {

std::string RuleSampleResult::String() const {
  return Sprintf("target=%d ruleN=%d ep=%s verdict=%s err=%q", Target, RuleN, EndpointID, Verdict, Error);
}

nlohmann::ordered_json ToJSON(const RuleSample& s) {
  nlohmann::ordered_json j{{"tool", s.Tool}, {"model", s.Model}, {"estTokens", s.EstTokens}, {"hasTools", s.HasTools}};
  if (!s.At.empty()) j["at"] = s.At;
  return j;
}

// Target counts from 1, so 0 means the sample was made for no particular rule and the key is left
// out. ruleN is written even when 0, because 0 tells the reader that no rule matched. Keys come
// out in the order of these statements.
nlohmann::ordered_json ToJSON(const RuleSampleResult& r) {
  nlohmann::ordered_json j;
  j["sample"] = ToJSON(r.Sample);
  if (r.Target != 0) j["target"] = r.Target;
  j["ruleN"] = r.RuleN;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  text("ruleName", r.RuleName);
  text("endpointID", r.EndpointID);
  text("endpointName", r.EndpointName);
  list("order", r.Order);
  list("rested", r.Rested);
  list("paused", r.Paused);
  list("pausedKept", r.PausedKept);
  list("pausedBy", r.PausedBy);
  text("verdict", r.Verdict);
  text("shadowedBy", r.ShadowedBy);
  if (r.ShadowedByN != 0) j["shadowedByN"] = r.ShadowedByN;
  text("error", r.Error);
  return j;
}

// The private-channel case is recognised by error identity, the other by a piece of its message,
// so rewording that router message would let the raw text through here. Any other error is shown
// unchanged.
std::string previewErr(const deck::Error& err) {
  if (err.Is(ErrPrivateEndpointUnavailable())) {
    return "这类请求只能由本地私有渠道处理，但它现在不可用：请先启动本地模型，或到渠道页检查该渠道。";
  }
  if (err.message().find("no healthy endpoints") != std::string::npos) {
    return "没有可用的渠道：请先到渠道页添加渠道并做一次健康检查。";
  }
  return err.message();
}

namespace {
// Falls back to the id, so a rule that points at a channel no longer in the list can still be
// shown.
std::string displayName(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? id : it->second;
}
bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

// Expects a result without Error, made by previewOne for draft[i] with the same draft and names.
// The paused lists in r hold display names, which is why rule ids go through displayName before
// they are compared.
void judge(RuleSampleResult& r, const std::vector<Rule>& draft, size_t i,
           const std::map<std::string, std::string>& names) {
  const Rule& rule = draft[i];
  // A pause rule is judged by which list its channel ended up in, not by RuleN, and returns before
  // the match check below.
  if (rule.IsPause()) {
    const std::string name = displayName(names, rule.PauseEndpointID);
    if (contains(r.Paused, name)) {
      r.Verdict = kVerdictPauseActive;
    } else if (contains(r.PausedKept, name)) {
      r.Verdict = kVerdictPauseKept;
    } else {
      r.Verdict = kVerdictPauseIdle;
    }
    return;
  }
  // RuleN counts from 1 while i counts from 0. With two rules matching the same request, the
  // example for i = 1 expects 2; if RuleN is 1, the verdict is shadowed with ShadowedByN 1.
  if (r.RuleN != static_cast<int>(i) + 1) {
    if (r.RuleN == 0) {
      r.Verdict = kVerdictNoMatch;
    } else {
      r.Verdict = kVerdictShadowed;
      r.ShadowedByN = r.RuleN;
      r.ShadowedBy = r.RuleName;
    }
    return;
  }
  // Must come before the endpoint comparison: when a paused channel is replaced by another one,
  // the ids differ and the result would read as merely demoted.
  if (contains(r.Paused, displayName(names, rule.PreferEndpointID))) {
    r.Verdict = kVerdictHitPaused;
  } else if (r.EndpointID == rule.PreferEndpointID) {
    r.Verdict = kVerdictHit;
  } else {
    r.Verdict = kVerdictHitDemoted;
  }
}

// Without a store, or when listing fails, the map is empty and previews show ids in place of
// names. A channel with a blank name is entered under its own id.
std::map<std::string, std::string> Router::endpointNames() const {
  std::map<std::string, std::string> out;
  if (!store_) return out;
  auto list = store_->ListEndpoints();
  if (!list) return out;
  for (const auto& e : *list) out.emplace(e.ID, e.Name.empty() ? e.ID : e.Name);
  return out;
}

RuleSampleResult Router::previewOne(const std::vector<Rule>& draft, const std::map<std::string, std::string>& names,
                                    const RuleSample& sample) {
  RuleSampleResult res;
  res.Sample = sample;
  // A time that cannot be read ends only this sample: the result keeps the sample and the error,
  // and the caller goes on with the next one.
  auto at = parseSampleTime(sample.At, now_(), zone());
  if (!at) {
    res.Error = at.error().message();
    return res;
  }
  PickHint hint;
  hint.Model = sample.Model;
  hint.EstimatedInputTokens = sample.EstTokens;
  hint.HasTools = sample.HasTools;
  pickOptions opts;
  opts.draftRules = draft;
  // The flag travels beside the list, so an empty draft can be told apart from no draft at all.
  opts.useDraft = true;
  opts.evalAt = *at;
  auto pick = pickWith(sample.Tool, hint, opts);
  if (!pick) {
    res.Error = previewErr(pick.error());
    return res;
  }
  auto nameOf = [&](const std::string& id) { return displayName(names, id); };
  res.RuleN = pick->RuleN;
  res.RuleName = pick->MatchedBy;
  res.EndpointID = pick->Endpoint.ID;
  res.EndpointName = nameOf(pick->Endpoint.ID);
  for (size_t i = 0; i < pick->Ordered.size() && i < kMaxPreviewOrder; ++i) res.Order.push_back(nameOf(pick->Ordered[i].ID));
  for (const auto& id : pick->Rested) res.Rested.push_back(nameOf(id));
  for (const auto& id : pick->Paused) res.Paused.push_back(nameOf(id));
  for (const auto& id : pick->PausedKept) res.PausedKept.push_back(nameOf(id));
  // Copied without nameOf because these entries are rule names, not channel ids.
  res.PausedBy = pick->PausedBy;
  return res;
}

Result<std::vector<RuleSampleResult>> Router::PreviewDraft(const std::vector<Rule>& draft,
                                                           const std::vector<RuleSample>& samples) {
  // An invalid draft fails the whole call before any sample runs, whereas a bad sample only fills
  // the Error of its own result.
  auto validated = ValidateRules(draft, true);
  if (!validated) return Fail(validated.error());
  const auto names = endpointNames();
  std::vector<RuleSampleResult> out;
  // Samples past the cap are dropped without an error: 25 samples give 20 results.
  for (size_t i = 0; i < samples.size() && i < kMaxPreviewSamples; ++i) {
    out.push_back(previewOne(*validated, names, samples[i]));
  }
  return out;
}

Result<std::vector<RuleSampleResult>> Router::PreviewDraftExamples(const std::vector<Rule>& draft) {
  auto validated = ValidateRules(draft, true);
  if (!validated) return Fail(validated.error());
  const auto names = endpointNames();
  const Zone z = zone();
  const Time now = now_();
  std::vector<RuleSampleResult> out;
  for (size_t i = 0; i < validated->size(); ++i) {
    // Each example runs against the whole draft, not just its own rule; that is how an earlier
    // rule can show up as shadowing it.
    RuleSampleResult r = previewOne(*validated, names, ExampleFor(now, z, (*validated)[i]));
    r.Target = static_cast<int>(i) + 1;
    // A failed pick has no RuleN or channel to judge, so its Verdict stays empty and Error
    // explains the result.
    if (r.Error.empty()) judge(r, *validated, i, names);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace deck::relay

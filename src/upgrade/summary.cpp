/*
 * Builds the upgrade summary from the stored state and this start's transition, and renders it as
 * JSON. BuildSummary first copies what the state and its last report say, then finds release notes
 * in the cache or through the fetcher, then asks the optional compat and selftest callbacks. It
 * does not save: stateChanged tells the caller that fetched notes went through the state's cache.
 */
#include "upgrade/summary.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "updater/version.h"

namespace deck::upgrade {

using Json = nlohmann::ordered_json;

namespace {

Json Finding(const ToolCompatFinding& f) {
  Json j{{"tool", f.tool}, {"id", f.id}, {"severity", f.severity}, {"titleZh", f.titleZh}, {"titleEn", f.titleEn}};
  if (!f.detailZh.empty()) j["detailZh"] = f.detailZh;
  if (!f.detailEn.empty()) j["detailEn"] = f.detailEn;
  j["autoFixed"] = f.autoFixed;
  if (!f.navPage.empty()) j["navPage"] = f.navPage;
  if (!f.navTab.empty()) j["navTab"] = f.navTab;
  if (!f.navFocus.empty()) j["navFocus"] = f.navFocus;
  return j;
}

template <class T, class F>
Json Array(const std::vector<T>& list, F&& each) {
  Json a = Json::array();
  for (const auto& x : list) a.push_back(each(x));
  return a;
}

}  // namespace

Json ToJSON(const Summary& s) {
  // Array needs one callable, and the overloaded name ToJSON cannot be deduced as a template
  // argument, so the lambda picks the overload.
  auto step = [](const StepReport& r) { return ToJSON(r); };
  Json self{{"ran", s.selftest.ran}, {"ok", s.selftest.ok}};
  if (!s.selftest.failed.empty()) self["failed"] = s.selftest.failed;
  if (!s.selftest.detail.empty()) self["detail"] = s.selftest.detail;
  Json j{{"currentVersion", s.currentVersion},
         {"from", s.from},
         {"to", s.to},
         {"transitionKind", s.transitionKind},
         {"isFirstRunAfterUpgrade", s.isFirstRunAfterUpgrade},
         {"shouldAutoOpen", s.shouldAutoOpen},
         {"hasReport", s.hasReport},
         {"releaseNotes", s.releaseNotes},
         {"releaseNotesSource", s.releaseNotesSource},
         {"migrationsApplied", Array(s.migrationsApplied, step)},
         {"migrationsFailed", Array(s.migrationsFailed, step)},
         {"toolCompatAvailable", s.toolCompatAvailable},
         {"toolCompatFindings", Array(s.toolCompatFindings, Finding)},
         {"selftest", self}};
  if (s.failedUpdate) j["failedUpdate"] = ToJSON(*s.failedUpdate);
  j["rollbackAvailable"] = s.rollbackAvailable;
  if (!s.previousVersion.empty()) j["previousVersion"] = s.previousVersion;
  j["history"] = Array(s.history, [](const VersionEvent& e) { return ToJSON(e); });
  return j;
}

BuiltSummary BuildSummary(const Context& ctx, State& state, std::string_view current, const Transition& boot,
                          const NotesFetcher& fetch, const CompatFn& compat, const SelftestFn& selftest,
                          bool rollback_available) {
  BuiltSummary out;
  Summary& s = out.summary;
  s.currentVersion = updater::NormalizeVersion(current);
  s.transitionKind = boot.kind;
  // Taken from this start, not from the report. After a plain restart transitionKind may read
  // "upgrade" from the report while this stays false.
  s.isFirstRunAfterUpgrade = boot.IsUpgradeLike();
  s.failedUpdate = state.failedUpdate;
  s.previousVersion = state.previousVersion;
  s.rollbackAvailable = rollback_available;
  if (state.lastReport) {
    const Report& r = *state.lastReport;
    s.hasReport = true;
    s.from = r.transition.from;
    s.to = r.transition.to;
    if (boot.kind.empty() || boot.kind == "same") s.transitionKind = r.transition.kind;
    s.migrationsApplied = r.applied;
    s.migrationsFailed = r.failed;
    // A report dated exactly at the dismissal stays closed, as it must be later.
    s.shouldAutoOpen = r.at.After(state.dismissedAt);
  }
  // Without a report the current version is used, so cached notes for it can still be found.
  if (s.to.empty()) s.to = s.currentVersion;
  // Overrides the dismissal time until Dismiss clears the failed update.
  if (s.failedUpdate) s.shouldAutoOpen = true;

  std::string key = updater::NormalizeVersion(s.to);
  if (auto it = state.releaseNotes.find(key); it != state.releaseNotes.end() && !TrimSpace(it->second).empty()) {
    s.releaseNotes = it->second;
    s.releaseNotesSource = "cached";
  } else if (fetch && state.lastReport && !IsDevVersion(s.to)) {
    auto notes = fetch(ctx, s.to);
    // A failed or blank fetch is no error; notes and source just stay empty.
    if (notes && !TrimSpace(*notes).empty()) {
      s.releaseNotes = *notes;
      s.releaseNotesSource = "fetched";
      state.RememberNotes(s.to, *notes);
      out.stateChanged = true;
    }
  }
  if (compat) {
    auto [findings, available] = compat(ctx);
    s.toolCompatAvailable = available;
    // Availability is set on its own, so it can be true while the findings are unset and the list
    // stays empty.
    if (findings) s.toolCompatFindings = std::move(*findings);
  }
  if (selftest) s.selftest = selftest();
  // Boot appends events, so walking backwards gives the newest first. Of 12 events the latest 10
  // are listed and the two oldest left out.
  for (auto it = state.history.rbegin(); it != state.history.rend() && s.history.size() < 10; ++it) {
    s.history.push_back(*it);
  }
  return out;
}

}  // namespace deck::upgrade

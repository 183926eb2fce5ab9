#include "app/downloads/app_audit_dl.h"
#include "app/downloads/capture.h"
#include "app/downloads/nmh.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/app_audit_undo.h"
#include "app/configs/app_configapply.h"
#include "app/services.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::app {

using Json = nlohmann::ordered_json;

namespace {

std::mutex g_hooksMu;
std::map<App*, dlAuditHooks> g_hooks;

std::mutex g_countMu;
std::map<App*, std::shared_ptr<std::atomic<int>>> g_counters;

std::shared_ptr<std::atomic<int>> counterFor(App* app) {
  std::lock_guard l(g_countMu);
  auto& c = g_counters[app];
  if (!c) c = std::make_shared<std::atomic<int>>(0);
  return c;
}

bool dlRecordSuppressed(App* app) { return counterFor(app)->load() > 0; }

std::mutex g_notesMu;
std::map<std::string, dlMcpPlanNote> g_notes;
std::deque<std::string> g_noteOrder;
constexpr std::size_t kMaxNotes = 64;

audit::Journal* journal() { return Core().auditJournal.get(); }

void record(App* app, std::string_view op, std::string_view target, const std::optional<Json>& before,
            const Json& after, const std::optional<Error>& err) {
  if (!app || dlRecordSuppressed(app)) return;
  audit::RecordOutcomeFull(journal(), op, target, before ? audit::Value(*before) : nullptr, audit::Value(after), err);
}

}  // namespace

void setDlAuditHooks(App* app, dlAuditHooks hooks) {
  std::lock_guard l(g_hooksMu);
  g_hooks[app] = std::move(hooks);
}

dlAuditHooks dlHooks(App* app) {
  dlAuditHooks h;
  {
    std::lock_guard l(g_hooksMu);
    if (auto it = g_hooks.find(app); it != g_hooks.end()) h = it->second;
  }
  if (!h.BuildPlan) h.BuildPlan = [](const std::string& intent, const configapply::Params& p) {
    return BuildChangePlan(intent, p);
  };
  if (!h.ApplyPlan) h.ApplyPlan = [](const configapply::ChangePlan& plan) { return ApplyChangePlan(plan); };
  return h;
}

void wireDlAuditHooks(App* app) {
  dlAuditHooks h;
  h.SetClipboardWatch = [](bool on) { return DlSetClipboardWatch(on); };
  h.NmhRestore = []() -> Result<dlOpOutcome> {
    auto r = DlNmhRestore();
    if (!r) return Fail(r.error());
    return dlOpOutcome{r->Success, r->Message};
  };
  setDlAuditHooks(app, std::move(h));
}

bool secretKey(std::string_view key) {
  std::string k = ToLowerASCII(key);
  for (const char* word : {"token", "secret", "password", "passwd", "credential", "cookie", "auth"}) {
    if (Contains(k, word)) return true;
  }
  return HasSuffix(k, "key");
}

bool urlWithQuery(std::string_view text) {
  return Contains(text, "://") && (text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos);
}

std::optional<Json> scrubDetailValue(const Json& v) {
  if (v.is_string()) {
    if (urlWithQuery(v.get_ref<const std::string&>())) return std::nullopt;
    return v;
  }
  if (v.is_object()) return cloneDetail(v);
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) {
      if (auto s = scrubDetailValue(item)) out.push_back(*s);
    }
    return out;
  }
  return v;
}

Json cloneDetail(const Json& detail) {
  Json out = Json::object();
  if (!detail.is_object()) return out;
  for (auto it = detail.begin(); it != detail.end(); ++it) {
    if (secretKey(it.key())) continue;
    if (auto v = scrubDetailValue(it.value())) out[it.key()] = *v;
  }
  return out;
}

std::string sanitizeDlEndpoint(std::string_view raw) {
  auto u = ParseURL(TrimSpace(raw));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  // Scheme, host and path: user information, query and fragment stay out.
  return u->WithoutUserinfo();
}

std::optional<Error> dlOutcomeError(bool success, std::string_view message, const std::optional<Error>& err) {
  if (err) return err;
  if (success) return std::nullopt;
  std::string_view m = TrimSpace(message);
  return Error(m.empty() ? std::string("操作没有成功 / operation did not succeed") : std::string(m));
}

std::optional<Error> applyResultError(const configapply::ApplyResult& r) {
  if (r.Success) return std::nullopt;
  if (auto w = TrimSpace(r.WhatHappened); !w.empty()) return Error(std::string(w));
  if (auto w = TrimSpace(r.RawError); !w.empty()) return Error(std::string(w));
  return Error(std::string("写入没有成功 / apply did not succeed"));
}

std::function<void()> beginDlUndo(App* app) {
  auto c = counterFor(app);
  ++*c;
  return [c] { --*c; };
}

void recordDlNmhApply(App* app, const std::string& planId, const Json& detail, bool success,
                      const std::string& message, const std::optional<Error>& err) {
  auto e = dlOutcomeError(success, message, err);
  if (detail.is_object() && detail.contains("changed") && detail["changed"].is_boolean() &&
      !detail["changed"].get<bool>() && !e) {
    return;
  }
  Json after = cloneDetail(detail);
  after["planId"] = planId;
  record(app, "dl.nmh.apply", "nmh", Json{{"registered", false}}, after, e);
}

void recordDlNmhRestore(App* app, const std::string& source, const Json& detail, bool success,
                        const std::string& message, const std::optional<Error>& err) {
  Json after = cloneDetail(detail);
  after["source"] = source;
  record(app, "dl.nmh.restore", "nmh", std::nullopt, after, dlOutcomeError(success, message, err));
}

void noteDlMcpPlan(const std::string& planId, const std::string& tool, bool remove, const std::string& endpoint) {
  if (planId.empty()) return;
  std::lock_guard l(g_notesMu);
  if (!g_notes.contains(planId)) g_noteOrder.push_back(planId);
  g_notes[planId] = {tool, remove, sanitizeDlEndpoint(endpoint)};
  while (g_noteOrder.size() > kMaxNotes) {
    g_notes.erase(g_noteOrder.front());
    g_noteOrder.pop_front();
  }
}

std::pair<dlMcpPlanNote, bool> takeDlMcpNote(const std::string& planId) {
  std::lock_guard l(g_notesMu);
  auto it = g_notes.find(planId);
  if (it == g_notes.end()) return {{}, false};
  dlMcpPlanNote n = it->second;
  g_notes.erase(it);
  std::erase(g_noteOrder, planId);
  return {n, true};
}

bool recordDlMcpApplied(App* app, const configapply::ChangePlan& plan, const configapply::ApplyResult& result) {
  if (plan.Intent != "dl-mcp-connect") return false;
  auto [note, found] = takeDlMcpNote(plan.ID);
  if (!app || dlRecordSuppressed(app)) return false;
  Json after{{"planId", plan.ID}, {"remove", note.Remove}, {"filesWritten", result.FilesWritten}};
  if (!note.Endpoint.empty()) after["endpoint"] = note.Endpoint;
  if (!result.TxID.empty()) after["txId"] = result.TxID;
  if (!found) after["unattributed"] = true;
  record(app, note.Remove ? "dl.mcp.disconnect" : "dl.mcp.connect", note.Tool, Json{{"connected", note.Remove}},
         after, applyResultError(result));
  return true;
}

void recordDlMcpRotateToken(App* app, const std::optional<Error>& err) {
  record(app, "dl.mcp.rotate_token", "mcp", std::nullopt, Json{{"rotated", !err}}, err);
}

void recordDlClipboardWatch(App* app, bool oldValue, bool newValue, const std::optional<Error>& err) {
  record(app, "dl.clipboard.watch", "clipboard", Json{{"enabled", oldValue}}, Json{{"enabled", newValue}}, err);
}

namespace {

// Nothing the undo causes is recorded while it lasts.
struct undoScope {
  explicit undoScope(App* app) : lower(beginDlUndo(app)) {}
  ~undoScope() { lower(); }
  undoScope(const undoScope&) = delete;
  undoScope& operator=(const undoScope&) = delete;
  std::function<void()> lower;
};

Result<void> fromError(const std::optional<Error>& e) {
  if (e) return Fail(*e);
  return {};
}

Result<void> undoNmhApply(const audit::Entry& e) {
  App* app = ActiveApp();
  undoScope scope(app);
  if (auto after = decodeMap(e.after); after && after->contains("changed") && (*after)["changed"].is_boolean() &&
                                       !(*after)["changed"].get<bool>()) {
    return {};
  }
  if (newerOKEntry(journal(), "dl.nmh.apply", e.id)) {
    return Fail(Error("先撤销更新的那条浏览器扩展记录 / undo the newer browser-extension change first"));
  }
  if (newerOKEntry(journal(), "dl.nmh.restore", e.id)) return {};
  auto hooks = dlHooks(app);
  if (!hooks.NmhRestore) return Fail(Errorf("undo %s: 浏览器扩展还原功能尚未接入 / restore not wired", e.operation));
  auto out = hooks.NmhRestore();
  if (!out) return Fail(out.error());
  return fromError(dlOutcomeError(out->Success, out->Message, std::nullopt));
}

Result<void> undoDlMcp(const audit::Entry& e, bool remove) {
  App* app = ActiveApp();
  undoScope scope(app);
  if (e.target.empty()) return Fail(Errorf("undo %s: 记录里没有工具标识,无法撤销 / entry has no tool id", e.operation));
  auto hooks = dlHooks(app);
  auto plan = hooks.BuildPlan("dl-mcp-connect", configapply::Params{{"tool", e.target}, {"remove", remove}});
  if (!plan) return Fail(Wrap(plan.error(), Sprintf("undo %s", e.operation)));
  bool nothing = true;
  for (const auto& c : plan->Changes) {
    if (c.Kind != "update" || c.Before != c.After) nothing = false;
  }
  if (nothing) return {};
  return fromError(applyResultError(hooks.ApplyPlan(*plan)));
}

Result<void> undoClipboard(const audit::Entry& e) {
  App* app = ActiveApp();
  undoScope scope(app);
  auto before = decodeMap(e.before);
  if (!before) return Fail(Errorf("undo %s: 条目缺少原状态,无法自动撤销 / missing Before snapshot", e.operation));
  auto it = before->find("enabled");
  if (it == before->end() || !it->is_boolean()) {
    return Fail(Errorf("undo %s: 条目缺少原状态,无法自动撤销 / Before has no enabled flag", e.operation));
  }
  if (newerOKEntry(journal(), "dl.clipboard.watch", e.id)) {
    return Fail(Error("先撤销更新的那条剪贴板开关记录 / undo the newer clipboard change first"));
  }
  auto hooks = dlHooks(app);
  if (!hooks.SetClipboardWatch) return Fail(Errorf("undo %s: 剪贴板开关尚未接入 / clipboard switch not wired", e.operation));
  return hooks.SetClipboardWatch(it->get<bool>());
}

}  // namespace

void registerDlAuditUndo(audit::Journal* j) {
  if (!j) return;
  j->Register("dl.nmh.apply", undoNmhApply);
  j->Register("dl.mcp.connect", [](const audit::Entry& e) { return undoDlMcp(e, true); });
  j->Register("dl.mcp.disconnect", [](const audit::Entry& e) { return undoDlMcp(e, false); });
  j->Register("dl.clipboard.watch", undoClipboard);
}

}  // namespace deck::app

#include "deeplink/dispatch.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/strings.h"
#include "deeplink/team_link.h"
#include "deeplink/provider_link.h"
#include "deeplink/text.h"

namespace deck::deeplink {

namespace {

std::shared_mutex g_ping_mu;
std::function<void()> g_ping;

std::mutex g_open_mu;
std::optional<OpenRequest> g_open_request;
std::string g_open_error;

Json NoticeJSON(const Notice& n) {
  Json out = Json::object();
  for (const auto& [k, v] : n) out[k] = v;
  return out;
}

}  // namespace

importReplay::importReplay(SystemClock::time_point started, NowFn now) : started_(started), now_(std::move(now)) {}

void importReplay::deliver(const windowUI& ui, const Json& ev) {
  bool early = false;
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    early = !ready_ && now - started_ < kEarlyImportWindow;
    if (early) pending_ = pendingImport{ev, now};
    if (!armed_ && ui.on) {
      armed_ = true;
      arm = true;
    }
  }
  if (early) StashValidImport(ev);
  // Registered once, with the first import; it stays for the life of the window.
  if (arm) (void)ui.on("frontend:ready", [this, ui](const Json&) { onReady(ui); });
  if (ui.emit) ui.emit("deeplink:import", ev);
}

void importReplay::onReady(const windowUI& ui) {
  std::optional<pendingImport> kept;
  SystemClock::time_point now;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    kept = std::exchange(pending_, std::nullopt);
    now = now_();
  }
  if (!kept || now - kept->at > kReplayMaxAge) return;
  if (ui.show) ui.show();
  if (ui.emit) ui.emit("deeplink:import", kept->ev);
}

importReplay& processImportReplay() {
  static importReplay replay(SystemClock::now());
  return replay;
}

PendingNotice::PendingNotice(std::chrono::nanoseconds ttl, NowFn now) : ttl_(ttl), now_(std::move(now)) {}

void PendingNotice::Put(const Notice& notice) {
  if (notice.empty()) return;
  std::lock_guard lock(mu_);
  notice_ = notice;
  at_ = now_();
}

std::optional<Notice> PendingNotice::Take() {
  std::lock_guard lock(mu_);
  std::optional<Notice> taken = std::exchange(notice_, std::nullopt);
  if (!taken) return std::nullopt;
  if (ttl_.count() > 0 && now_() - at_ > ttl_) return std::nullopt;
  return taken;
}

PendingNotice& PendingImportError() {
  static PendingNotice slot(kNoticeTTL);
  return slot;
}

PendingNotice& PendingValidImport() {
  static PendingNotice slot(kNoticeTTL);
  return slot;
}

std::string plainInvalidMessage(const Error& err) {
  return std::string(TrimSpace(TrimPrefix(err.message(), "deeplink: ")));
}

namespace {

// The validation message when it is one of this link kind's own (and short),
// else one fixed text: never a base64 or JSON diagnostic.
std::string invalidReason(const Error& err, std::string_view opening, Error (*kindErr)(std::string_view)) {
  std::string text = plainInvalidMessage(err);
  if (HasPrefix(text, opening) && RuneCount(text) <= kMaxReasonRunes) return text;
  return plainInvalidMessage(kindErr("链接内容不完整或已损坏"));
}

}  // namespace

std::string teamInvalidReason(const Error& err) { return invalidReason(err, "队伍链接无效", teamErr); }

std::string providerInvalidReason(const Error& err) { return invalidReason(err, "供应商链接无效", providerErr); }

bool importTypeIs(std::string_view raw, std::string_view want) {
  HostOf h = hostOf(raw);
  std::string_view rest = h.remainder;
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  for (const std::string& piece : Split(query, "&")) {
    if (query.empty()) break;
    size_t eq = piece.find('=');
    auto name = text::Unescape(std::string_view(piece).substr(0, eq), true);
    if (!name || *name != "type") continue;
    auto value = text::Unescape(eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1), true);
    if (!value) return false;
    if (!value->empty()) return EqualFold(TrimSpace(*value), want);
    break;
  }
  return EqualFold(Trim(path, "/"), want);
}

std::optional<Notice> ImportErrorNotice(std::string_view raw, const Error* err) {
  if (err == nullptr) return std::nullopt;
  HostOf h = hostOf(raw);
  if (!h.ok || h.host != "import") return std::nullopt;
  if (importTypeIs(raw, "team")) return Notice{{"type", "team"}, {"reason", teamInvalidReason(*err)}};
  if (importTypeIs(raw, "provider")) return Notice{{"type", "provider"}, {"reason", providerInvalidReason(*err)}};
  return std::nullopt;
}

Notice OpenEventPayload(const OpenRequest* req) {
  if (req == nullptr) return {};
  return Notice{{"action", req->Action}, {"page", req->Page}, {"tab", req->Tab},
                {"tool", req->Tool},     {"cwd", req->Cwd},   {"thread", req->Thread}};
}

Json importEvent(const Payload& p) {
  Json data;
  if (auto parsed = json::Unmarshal(p.Data)) {
    data = std::move(*parsed);
  } else {
    data = p.Data;
  }
  return Json{{"type", p.Type}, {"data", std::move(data)}, {"raw", p.Raw}};
}

std::string encodeImportData(const Json* data) {
  if (data == nullptr || data->is_null()) return "{}";
  if (data->is_string()) {
    const auto& s = data->get_ref<const std::string&>();
    return s.empty() ? "{}" : s;
  }
  if (data->is_binary()) {
    const auto& b = data->get_binary();
    return b.empty() ? "{}" : std::string(b.begin(), b.end());
  }
  json::MarshalOptions compact;
  compact.indent = "";
  std::string out = json::Marshal(*data, compact);
  return out.empty() ? "{}" : out;
}

void StashValidImport(const Json& ev) {
  if (!ev.is_object() || ev.empty()) return;
  auto type = ev.find("type");
  if (type == ev.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) return;
  Notice n;
  n["type"] = type->get<std::string>();
  auto raw = ev.find("raw");
  n["raw"] = raw != ev.end() && raw->is_string() ? raw->get<std::string>() : "";
  auto data = ev.find("data");
  n["data"] = encodeImportData(data == ev.end() ? nullptr : &*data);
  PendingValidImport().Put(n);
}

void SetHookPing(std::function<void()> ping) {
  std::unique_lock lock(g_ping_mu);
  g_ping = std::move(ping);
}

void pingHook() {
  std::function<void()> ping;
  {
    std::shared_lock lock(g_ping_mu);
    ping = g_ping;
  }
  if (ping) ping();
}

void stashPendingDeeplinkOpen(const OpenRequest* req) {
  if (req == nullptr) return;
  std::lock_guard lock(g_open_mu);
  g_open_request = *req;
  g_open_error.clear();
}

void stashPendingDeeplinkError(std::string text) {
  if (text.empty()) return;
  std::lock_guard lock(g_open_mu);
  g_open_error = std::move(text);
  g_open_request.reset();
}

Notice TakePendingDeeplinkOpen() {
  std::optional<OpenRequest> req;
  std::string error;
  {
    std::lock_guard lock(g_open_mu);
    req = std::exchange(g_open_request, std::nullopt);
    error = std::exchange(g_open_error, std::string());
  }
  if (!error.empty()) return Notice{{"error", error}};
  if (!req) return {};
  return OpenEventPayload(&*req);
}

void LinkHandlers::linkHandler(const Payload& p) const {
  if (p.Type == "hook") {
    pingHook();
    return;
  }
  if (ui.show) ui.show();
  if (p.Type == "open") {
    Notice payload = OpenEventPayload(p.Open ? &*p.Open : nullptr);
    if (ui.emit) ui.emit("deeplink:open", NoticeJSON(payload));
    std::printf("[deeplink] emitted %s event: action=%s page=%s\n", "deeplink:open", payload["action"].c_str(),
                payload["page"].c_str());
    std::fflush(stdout);
    return;
  }
  if (p.Type == "download") {
    if (onDownload && p.Download) onDownload(*p.Download);
    return;
  }
  if (p.Type == "show") return;
  if (replay != nullptr) replay->deliver(ui, importEvent(p));
  std::printf("[deeplink] emitted %s event: type=%s\n", "deeplink:import", p.Type.c_str());
  std::fflush(stdout);
}

void LinkHandlers::invalidLinkHandler(std::string_view raw, const Error& err) const {
  HostOf h = hostOf(raw);
  if (h.ok && h.host == "download") {
    if (ui.show) ui.show();
    if (ui.emit) {
      ui.emit("deeplink:download",
              Json{{"count", 0}, {"ok", false}, {"code", "invalid"}, {"message", plainInvalidMessage(err)}});
    }
    return;
  }
  if (auto notice = ImportErrorNotice(raw, &err)) {
    if (ui.show) ui.show();
    if (ui.emit) ui.emit("deeplink:import-error", NoticeJSON(*notice));
    return;
  }
  if (h.ok && h.host == "open") {
    if (ui.show) ui.show();
    if (ui.emit) ui.emit("deeplink:open-error", Json{{"reason", err.message()}, {"raw", truncateForErr(raw)}});
  }
}

void LinkHandlers::coldStart(std::string_view raw) const {
  auto p = Parse(raw);
  if (!p) {
    std::string lower = ToLowerASCII(raw);
    if (HasPrefix(lower, "deck://open")) {
      stashPendingDeeplinkError(p.error().message());
      if (ui.show) ui.show();
    } else if (HasPrefix(lower, "deck://download")) {
      if (const auto& stash = coldStartDownloadStash().invalid) stash(raw, p.error());
      if (ui.show) ui.show();
    } else if (auto notice = ImportErrorNotice(raw, &p.error())) {
      PendingImportError().Put(*notice);
      if (ui.show) ui.show();
    }
    return;
  }
  if (p->Type == "open") {
    stashPendingDeeplinkOpen(p->Open ? &*p->Open : nullptr);
    if (ui.show) ui.show();
    return;
  }
  if (p->Type == "download") {
    if (const auto& stash = coldStartDownloadStash().valid) stash(*p);
    if (ui.show) ui.show();
    return;
  }
  linkHandler(*p);
}

ColdStartDownloadStash& coldStartDownloadStash() {
  static ColdStartDownloadStash stash;
  return stash;
}

}  // namespace deck::deeplink

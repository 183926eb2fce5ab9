#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/quick_setup.h"
#include "app/tools/mirror.h"
#include "app/tools/register.h"
#include "base/strings.h"
#include "installer/binary.h"
#include "installer/portable.h"
#include "runtimepaths/runtimepaths.h"

namespace deck::bind {

template <>
struct TsRecord<app::MirrorStatus> {
  static constexpr std::string_view kName = "MirrorStatus";
  static std::string Declaration() {
    return "export interface MirrorStatus {\n  active: boolean\n  npmRegistry: string\n  nodeDistMirror: string\n"
           "  bunDistMirror: string\n  source: string\n  appliedAt?: string\n  reason?: string\n  canUndo: boolean\n"
           "  noticePending: boolean\n  optedOut: boolean\n}\n";
  }
};

template <>
struct TsRecord<app::MirrorResult> {
  static constexpr std::string_view kName = "MirrorResult";
  static std::string Declaration() {
    return "export interface MirrorResult {\n  success: boolean\n  changed: boolean\n  code: string\n"
           "  message?: string\n  applied?: string[]\n  status: MirrorStatus\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const MirrorStatus& s) {
  j = Json{{"active", s.active},
           {"npmRegistry", s.npmRegistry},
           {"nodeDistMirror", s.nodeDistMirror},
           {"bunDistMirror", s.bunDistMirror},
           {"source", s.source}};
  if (!s.appliedAt.empty()) j["appliedAt"] = s.appliedAt;
  if (!s.reason.empty()) j["reason"] = s.reason;
  j["canUndo"] = s.canUndo;
  j["noticePending"] = s.noticePending;
  j["optedOut"] = s.optedOut;
}

void to_json(Json& j, const MirrorResult& r) {
  j = Json{{"success", r.success}, {"changed", r.changed}, {"code", r.code}};
  if (!r.message.empty()) j["message"] = r.message;
  if (!r.applied.empty()) j["applied"] = r.applied;
  j["status"] = r.status;
}

MirrorHooks& Mirrors() {
  static MirrorHooks hooks;
  return hooks;
}

namespace {

installer::MirrorProbes probeAll(const Context& ctx) {
  const MirrorHooks& h = Mirrors();
  return h.probeAll ? h.probeAll(ctx) : installer::defaultMirrorProbeAll(ctx);
}

std::vector<installer::SourceProbe> probeMirrors(const Context& ctx) {
  const MirrorHooks& h = Mirrors();
  return h.probeMirrors ? h.probeMirrors(ctx)
                        : installer::ProbeSources(ctx, std::nullopt, installer::MirrorProbeTargets());
}

Time now() {
  const MirrorHooks& h = Mirrors();
  return h.now ? h.now() : Now();
}

// The application's lifetime bounds the probes; without an application they
// are bounded only by their own time limit.
Context probeContext() {
  App* app = ActiveApp();
  return app ? Context(app->StopToken()) : Context();
}

// A change-over is live while a field it filled still holds the mirror value.
bool liveChangeOver(const appconfig::AppSettings& s) {
  if (!s.mirrorAuto) return false;
  const appconfig::MirrorAutoState& m = *s.mirrorAuto;
  return (m.setNpm && s.npmRegistry == installer::cnNpmRegistry()) ||
         (m.setNode && s.nodeDistMirror == installer::cnNodeDistBase()) ||
         (m.setBun && s.bunDistMirror == installer::cnBunDistBase());
}

bool allSourcesSet(const appconfig::AppSettings& s) {
  return !s.npmRegistry.empty() && !s.nodeDistMirror.empty() && !s.bunDistMirror.empty();
}

MirrorResult outcome(const appconfig::AppSettings& s, bool success, std::string code) {
  MirrorResult r;
  r.success = success;
  r.code = std::move(code);
  r.status = mirrorStatusOf(s);
  return r;
}

// Applies the flagged mirrors to empty fields, then saves and pushes them.
MirrorResult changeOver(appconfig::AppSettings& s, const installer::MirrorDecision& flags, std::string_view source,
                        std::string_view reason) {
  std::vector<std::string> filled = s.ApplyCNMirrors(flags.npm, flags.node, flags.bun, source, reason, now());
  if (filled.empty()) return outcome(s, true, "already-active");
  if (auto saved = appconfig::SaveAppSettings(&s); !saved) return mirrorErr(&s, saved.error());
  propagateMirrors(s);
  MirrorResult r = outcome(s, true, "applied");
  r.changed = true;
  r.applied = std::move(filled);
  return r;
}

}  // namespace

void propagateMirrors(const appconfig::AppSettings& s) {
  runtimepaths::SetNpmRegistry(s.npmRegistry);
  const InstallerHooks& inst = Installers();
  if (inst.setNodeDistBaseURL) inst.setNodeDistBaseURL(s.nodeDistMirror);
  if (inst.setBunDistBaseURL) inst.setBunDistBaseURL(s.bunDistMirror);
}

MirrorStatus mirrorStatusOf(const appconfig::AppSettings& s) {
  MirrorStatus st;
  st.active = s.MirrorsActive();
  st.npmRegistry = s.npmRegistry;
  st.nodeDistMirror = s.nodeDistMirror;
  st.bunDistMirror = s.bunDistMirror;
  st.optedOut = s.mirrorAutoOptOut;
  if (liveChangeOver(s)) {
    st.source = s.mirrorAuto->source;
    st.appliedAt = s.mirrorAuto->appliedAt;
    st.reason = s.mirrorAuto->reason;
    st.canUndo = true;
    st.noticePending = s.mirrorAuto->source == "auto" && !s.mirrorAuto->acknowledged;
  }
  return st;
}

MirrorResult mirrorErr(const appconfig::AppSettings* s, const Error& err) {
  MirrorResult r;
  r.code = "error";
  r.message = err.message();
  if (s) r.status = mirrorStatusOf(*s);
  return r;
}

MirrorStatus GetMirrorStatus() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  return s ? mirrorStatusOf(*s) : MirrorStatus{};
}

MirrorResult AutoEnableMirrorsIfNeeded() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return mirrorErr(nullptr, s.error());
  if (s->mirrorAutoOptOut) return outcome(*s, true, "opted-out");
  if (installer::ManifestOnly()) return outcome(*s, true, "restricted");
  if (allSourcesSet(*s)) return outcome(*s, true, "already-active");
  const installer::MirrorProbes probes = probeAll(probeContext());
  const installer::MirrorDecision d = installer::DecideMirror(probes.official, probes.mirror);
  if (d.failed.empty()) return outcome(*s, true, "not-needed");
  if (!d.npm && !d.node && !d.bun) return outcome(*s, false, "mirror-unreachable");
  return changeOver(*s, d, "auto", "official-unreachable:" + Join(d.failed, ","));
}

MirrorResult EnableCNMirrors() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return mirrorErr(nullptr, s.error());
  if (installer::ManifestOnly()) return outcome(*s, false, "restricted");
  if (allSourcesSet(*s)) return outcome(*s, true, "already-active");
  installer::MirrorDecision flags;
  for (const installer::SourceProbe& p : probeMirrors(probeContext())) {
    if (!p.OK) continue;
    if (p.ID == "npm") flags.npm = true;
    if (p.ID == "node") flags.node = true;
    if (p.ID == "bun") flags.bun = true;
  }
  if (!flags.npm && !flags.node && !flags.bun) return outcome(*s, false, "mirror-unreachable");
  return changeOver(*s, flags, "manual", "manual");
}

MirrorResult UndoCNMirrors() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return mirrorErr(nullptr, s.error());
  std::vector<std::string> cleared = s->UndoCNMirrors();
  if (auto saved = appconfig::SaveAppSettings(&*s); !saved) return mirrorErr(&*s, saved.error());
  propagateMirrors(*s);
  MirrorResult r = outcome(*s, true, "undone");
  r.changed = !cleared.empty();
  r.applied = std::move(cleared);
  return r;
}

MirrorResult AcknowledgeMirrorNotice() {
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return mirrorErr(nullptr, s.error());
  if (s->mirrorAuto && !s->mirrorAuto->acknowledged) {
    s->mirrorAuto->acknowledged = true;
    if (auto saved = appconfig::SaveAppSettings(&*s); !saved) return mirrorErr(&*s, saved.error());
  }
  return outcome(*s, true, "acknowledged");
}

Result<void> RegisterMirrorBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetMirrorStatus", [] { return GetMirrorStatus(); }); !r) return r;
  if (auto r = table.Register("EnableCNMirrors", [] { return EnableCNMirrors(); }); !r) return r;
  if (auto r = table.Register("AutoEnableMirrorsIfNeeded", [] { return AutoEnableMirrorsIfNeeded(); }); !r) return r;
  if (auto r = table.Register("UndoCNMirrors", [] { return UndoCNMirrors(); }); !r) return r;
  return table.Register("AcknowledgeMirrorNotice", [] { return AcknowledgeMirrorNotice(); });
}

}  // namespace deck::app

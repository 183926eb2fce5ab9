// The front-end methods of local proxy clients: detection, the inbounds of a
// configuration, picking a program or a configuration in a dialog, the
// proxy variables launched tools receive, and the managed sessions. Only
// paths that detection found or the user chose in this feature's dialogs are
// read or started; the whole feature is off in the white-label end-user mode.
// An inbound can be made the upstream proxy after a test, journalled with an
// undo.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/system/netproxy_records.h"
#include "audit/audit.h"
#include "bind/bind.h"
#include "proxycore/proxycore.h"
#include "proxycore/session.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

struct ProxyCoreInboundsResult {
  std::string Kind;
  std::string ConfigPath;
  std::vector<proxycore::Inbound> Inbounds;
  std::string Error;
  static constexpr std::string_view kTsName = "ProxyCoreInboundsResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("kind", &ProxyCoreInboundsResult::Kind),
                      bind::Field("configPath", &ProxyCoreInboundsResult::ConfigPath),
                      bind::Field("inbounds", &ProxyCoreInboundsResult::Inbounds),
                      bind::Field("error", &ProxyCoreInboundsResult::Error)};
  }
};

struct ProxyCorePickResult {
  bool Cancelled = false;
  std::string Path;
  std::string Kind;
  std::string Version;
  bool Identified = false;
  std::vector<proxycore::Inbound> Inbounds;
  std::string Error;
  static constexpr std::string_view kTsName = "ProxyCorePickResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("cancelled", &ProxyCorePickResult::Cancelled),
                      bind::Field("path", &ProxyCorePickResult::Path),
                      bind::Field("kind", &ProxyCorePickResult::Kind),
                      bind::Field("version", &ProxyCorePickResult::Version),
                      bind::Field("identified", &ProxyCorePickResult::Identified),
                      bind::Field("inbounds", &ProxyCorePickResult::Inbounds),
                      bind::Field("error", &ProxyCorePickResult::Error)};
  }
};

struct ProxyCoreApplyRequest {
  std::string URL;
  bool Force = false;  // write even when the test failed (the page's confirmation)
  static constexpr std::string_view kTsName = "ProxyCoreApplyRequest";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("url", &ProxyCoreApplyRequest::URL), bind::Field("force", &ProxyCoreApplyRequest::Force)};
  }
};

struct ProxyCoreApplyResult {
  bool Tested = false;
  netproxy::TestResult Test;
  bool Saved = false;
  netproxy::Settings Before;
  netproxy::Settings After;
  std::vector<std::string> EnvAdditions;
  std::string Reason;
  std::string ReasonCode;  // "test_failed" or "save_failed"
  static constexpr std::string_view kTsName = "ProxyCoreApplyResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("tested", &ProxyCoreApplyResult::Tested),
                      bind::Field("test", &ProxyCoreApplyResult::Test),
                      bind::Field("saved", &ProxyCoreApplyResult::Saved),
                      bind::Field("before", &ProxyCoreApplyResult::Before),
                      bind::Field("after", &ProxyCoreApplyResult::After),
                      bind::Field("envAdditions", &ProxyCoreApplyResult::EnvAdditions),
                      bind::Field("reason", &ProxyCoreApplyResult::Reason),
                      bind::Field("reasonCode", &ProxyCoreApplyResult::ReasonCode)};
  }
};

// What the methods use of the session supervisor.
class proxyCoreSupervisor {
 public:
  virtual ~proxyCoreSupervisor() = default;
  virtual Result<std::vector<std::string>> LogTail(const std::string& id, int lines) = 0;
  virtual Result<proxycore::CommandPreview> Preview(const Context& ctx, const proxycore::StartSpec& spec) = 0;
  virtual std::vector<proxycore::SessionStatus> Sessions() = 0;
  virtual Result<proxycore::SessionStatus> Start(const Context& ctx, const proxycore::StartSpec& spec,
                                                 proxycore::SessionStatus* partial) = 0;
  virtual Result<void> Stop(const std::string& id) = 0;
  virtual std::optional<std::string> ManagedSession(int pid) = 0;
  virtual void StopAll() = 0;
  virtual void SetOnStatus(std::function<void(const proxycore::SessionStatus&)> callback) = 0;
};

// The facilities of the feature, built afresh for every call.
struct proxyCoreDeps {
  std::function<bool()> locked;
  std::function<proxycore::Report(const Context&)> detect;
  std::function<proxycore::Deps()> defaultDeps;
  std::function<Result<std::string>(const Context&, const uiruntime::OpenDialogOptions&)> openFile;
  // The upstream proxy of the endpoint settings (all empty when none).
  std::function<netproxy::Settings()> upstream;
  std::function<netproxy::TestResult(const Context&, const netproxy::Settings&)> test;
  // Writes the upstream proxy into the endpoint settings, which applies it.
  std::function<Result<void>(const netproxy::Settings&)> saveUpstream;
  std::function<std::vector<std::string>()> envAdditions;
  std::function<void(std::string_view op, std::string_view target, const std::optional<nlohmann::ordered_json>& before,
                     const nlohmann::ordered_json& after, const std::optional<Error>& err)>
      record;
  std::string goos;
  std::function<proxyCoreSupervisor*()> supervisor;
};

// The replaceable constructor of the facilities (tests swap it).
std::function<proxyCoreDeps()>& newProxyCoreDeps();
// The replaceable constructor of the supervisor; answers none until the
// session supervisor exists, so the session methods refuse.
std::function<std::unique_ptr<proxyCoreSupervisor>()>& newProxyCoreSupervisor();

// The facilities of one call: the constructor's record with its defaults filled.
proxyCoreDeps proxyCore();
// The refusal of the end-user mode.
Error proxyCoreLockRefusal();

// The process's one supervisor, made on first use (may be none).
proxyCoreSupervisor* proxyCoreSup();
std::optional<std::string> proxyCoreManagedSession(int pid);
void proxyCoreFrontendReady();
void proxyCoreShutdown();

// Helpers, exposed for tests.
std::optional<std::string> validLocalPath(const std::string& path);  // the refusal, or none
std::string proxyCoreSpecKey(const proxycore::StartSpec& spec);
void proxyCoreRememberPick(const std::string& path, const std::string& category);
bool proxyCoreWasPicked(const std::string& path, const std::string& category);
std::optional<std::string> proxyCoreCheckSpecPaths(const proxycore::StartSpec& spec);
// Forgets every pick and preview (tests).
void proxyCoreForgetAll();

Result<proxycore::Report> ProxyCoreDetect();
Result<ProxyCoreInboundsResult> ProxyCoreInbounds(const std::string& kind, const std::string& config_path);
Result<ProxyCorePickResult> ProxyCorePickConfig(const std::string& kind);
Result<ProxyCorePickResult> ProxyCorePickExe();
std::vector<std::string> ProxyCoreEnvAdditions();
Result<proxycore::CommandPreview> ProxyCorePreviewStart(const proxycore::StartSpec& spec);
Result<proxycore::SessionStatus> ProxyCoreStart(const proxycore::StartSpec& spec);
Result<void> ProxyCoreStop(const std::string& session_id);
std::vector<proxycore::SessionStatus> ProxyCoreSessions();
Result<std::vector<std::string>> ProxyCoreLogTail(const std::string& session_id, int lines);
Result<ProxyCoreApplyResult> ProxyCoreApplyUpstream(const ProxyCoreApplyRequest& req);

// Lets the journal undo "proxycore.upstream.apply"; nothing without a journal.
void registerProxyCoreUndo(audit::Journal* journal);

Result<void> RegisterProxyClientsBindings(bind::BindingTable& table);

}  // namespace deck::app

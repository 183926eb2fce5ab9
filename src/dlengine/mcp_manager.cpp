// The download MCP endpoint's token and state, kept per engine manager.
//
// Locks: the runtime's mu serialises every use of the token and the
// attached endpoint (reading or writing mcp.json included); the manager's
// own mu_ is taken only briefly for the port, the flag and the state, never
// together with the runtime's. The event callback is swapped atomically, so
// the endpoint's request tasks never wait for either lock.
#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/time.h"
#include "dlengine/bridge/mcp.h"
#include "dlengine/errors.h"
#include "dlengine/manager.h"
#include "dlengine/mcp.h"
#include "secretbox/secretbox.h"

namespace deck::dlengine {

struct Manager::mcpRuntime {
  std::mutex mu;
  std::string token;  // guarded by mu; empty until loaded or made
  std::shared_ptr<MCPEndpoint> endpoint;  // guarded by mu
  std::atomic<std::shared_ptr<const MCPEventCallback>> onEvent;
  std::atomic<std::shared_ptr<const MCPCaptureFunc>> capture;  // null: SubmitCapture
};

std::shared_ptr<Manager::mcpRuntime> Manager::newMCPRuntime() { return std::make_shared<mcpRuntime>(); }

nlohmann::ordered_json MCPEvent::ToJSON() const {
  return {{"time", Time}, {"method", Method}, {"tool", Tool}, {"outcome", Outcome}, {"reason", Reason}};
}

nlohmann::ordered_json MCPStatus::ToJSON() const {
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const auto& e : Recent) recent.push_back(e.ToJSON());
  return {{"endpoint", Endpoint},   {"running", Running},   {"endpointChanged", EndpointChanged},
          {"tokenSet", TokenSet},   {"allowRss", AllowRss}, {"allowDeleteFiles", AllowDeleteFiles},
          {"recent", std::move(recent)}};
}

Result<std::string> newMCPToken() {
  auto raw = RandomBytes(32);
  if (!raw) return Fail(raw.error());
  return std::string(kMCPTokenPrefix) + RawURLEncoding.Encode(*raw);
}

std::string mcpTokenFile(const Paths& paths) { return JoinPath(paths.DataDir, "mcp.json"); }

std::string mcpEndpointURL(int bridgePort) {
  return bridgePort == 0 ? std::string() : Sprintf("http://127.0.0.1:%d/mcp", bridgePort);
}

Result<void> persistMCPToken(std::string_view token, const Paths& paths) {
  auto sealed = secretbox::Seal(token);
  if (!sealed) return Fail(Errorf("seal mcp token: %w", sealed.error()));
  nlohmann::ordered_json j{{"sealedToken", *sealed}};
  return atomicfile::WriteFile(mcpTokenFile(paths), j.dump(2), 0600);
}

storedMCPToken loadMCPToken(const Paths& paths) {
  auto data = ReadFile(mcpTokenFile(paths));
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {};
    return {"", data.error().message()};
  }
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return {"", "not a JSON object"};
  auto it = j.find("sealedToken");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {"", "no sealed token"};
  auto opened = secretbox::Open(it->get_ref<const std::string&>());
  if (!opened) return {"", opened.error().message()};
  if (opened->size() < kMCPTokenMinLen) return {"", "the token is too short"};
  return {std::move(*opened), ""};
}

Result<std::string> Manager::ensureMCPToken(mcpRuntime& rt) {
  if (!rt.token.empty()) return rt.token;
  storedMCPToken stored = loadMCPToken(paths_);
  if (!stored.Token.empty()) {
    rt.token = stored.Token;
    return rt.token;
  }
  auto token = newMCPToken();
  if (!token) return Fail(token.error());
  const std::string file = mcpTokenFile(paths_);
  if (!stored.Damage.empty()) {
    // A damaged token file is kept aside before the new token replaces it,
    // so what was there can still be looked at.
    auto copy = atomicfile::BackupCorrupt(file, Now());
    const std::string kept = copy ? *copy : Sprintf("no copy (%s)", copy.error().message());
    logf("mcp: %s is damaged (%s); kept as %s, a new token replaces it", file, stored.Damage, kept);
    atomicfile::NoteRecovery(file, Sprintf("MCP 令牌文件已损坏(%s),已另存为 %s,并换上了新令牌;之前接入的 AI 工具需要重新接入",
                                           stored.Damage, kept));
  }
  if (auto r = persistMCPToken(*token, paths_); !r) return Fail(r.error());
  rt.token = *token;
  return rt.token;
}

MCPStatus Manager::GetMCPStatus() {
  MCPStatus s;
  bool engineRunning = false;
  {
    std::lock_guard l(mu_);
    s.Endpoint = mcpEndpointURL(bridgePort_);
    s.EndpointChanged = endpointChanged_;
    engineRunning = state_ == StateRunning;
  }
  std::shared_ptr<MCPEndpoint> endpoint;
  {
    std::lock_guard l(mcp_->mu);
    endpoint = mcp_->endpoint;
  }
  s.TokenSet = !initErr_ && Stat(mcpTokenFile(paths_)).has_value();
  s.Running = engineRunning && endpoint != nullptr;
  const Prefs p = GetPrefs();
  s.AllowRss = p.McpAllowRss;
  s.AllowDeleteFiles = p.McpAllowDeleteFiles;
  if (endpoint) s.Recent = endpoint->Recent();
  return s;
}

Result<MCPAccess> Manager::MCPConnectInfo() {
  if (initErr_) return Fail(initErr_->ToError());
  MCPAccess a;
  {
    std::lock_guard l(mu_);
    a.Endpoint = mcpEndpointURL(bridgePort_);
  }
  if (a.Endpoint.empty()) return Fail(MakeError(kKindBusy, "下载引擎还没有运行过，MCP 地址尚未确定"));
  std::lock_guard l(mcp_->mu);
  auto token = ensureMCPToken(*mcp_);
  if (!token) return Fail(MakeError(kKindEngineConfig, "无法准备 MCP 令牌", token.error()));
  a.Token = *token;
  return a;
}

MCPAccess Manager::MCPPeekInfo() {
  MCPAccess a;
  if (initErr_) return a;
  {
    std::lock_guard l(mu_);
    a.Endpoint = mcpEndpointURL(bridgePort_);
  }
  std::lock_guard l(mcp_->mu);
  a.Token = mcp_->token.empty() ? loadMCPToken(paths_).Token : mcp_->token;
  return a;
}

Result<void> Manager::RotateMCPToken() {
  if (initErr_) return Fail(initErr_->ToError());
  auto token = newMCPToken();
  if (!token) return Fail(MakeError(kKindEngineConfig, "无法生成 MCP 令牌", token.error()));
  std::lock_guard l(mcp_->mu);
  if (auto r = persistMCPToken(*token, paths_); !r) {
    return Fail(MakeError(kKindEngineConfig, "无法保存新的 MCP 令牌", r.error()));
  }
  mcp_->token = *token;
  if (mcp_->endpoint) mcp_->endpoint->SetToken(*token);
  return {};
}

void Manager::SetOnMCPEvent(MCPEventCallback cb) {
  mcp_->onEvent.store(cb ? std::make_shared<const MCPEventCallback>(std::move(cb)) : nullptr);
}

void Manager::AttachMCPEndpoint(std::shared_ptr<MCPEndpoint> endpoint) {
  std::lock_guard l(mcp_->mu);
  mcp_->endpoint = std::move(endpoint);
}

void Manager::EmitMCPEvent(const MCPEvent& ev) {
  if (auto cb = mcp_->onEvent.load()) (*cb)(ev);
}

void Manager::SetMCPCaptureSubmit(MCPCaptureFunc f) {
  mcp_->capture.store(f ? std::make_shared<const MCPCaptureFunc>(std::move(f)) : nullptr);
}

void Manager::attachMCP(bridge::Bridge& b) {
  bridge::MCPConfig c;
  std::shared_ptr<mcpRuntime> rt = mcp_;
  c.Submit = [this, rt](const Context& ctx, const bridge::MCPSubmit& s) -> Result<void> {
    client::DownloadRequest req;
    req.URL = s.URL;
    req.FileName = s.FileName;
    req.Referrer = s.Referrer;
    auto f = rt->capture.load();
    Result<client::CaptureSubmitResult> r = f ? (*f)(ctx, req) : SubmitCapture(ctx, req);
    if (!r) return Fail(r.error());
    if (!r->TaskIDs.empty()) return Fail(deck::Error::Typed(bridge::MCPDirectCreate{r->TaskIDs}));
    if (r->Ignored && r->TransactionIDs.empty()) return Fail("the engine did not take the link");
    return {};
  };
  c.Upstream = [this]() -> Result<bridge::UpstreamTarget> {
    std::lock_guard l(mu_);
    if (state_ != StateRunning) return Fail("dl-busy: engine not running");
    return bridge::UpstreamTarget{Sprintf("http://127.0.0.1:%d/mcp", agentPort_), accessKey_};
  };
  c.Policy = [this] {
    const Prefs p = GetPrefs();
    return bridge::MCPPolicyOptions{p.McpAllowRss, p.McpAllowDeleteFiles};
  };
  c.Ready = [this] {
    std::lock_guard l(mu_);
    return state_ == StateRunning;
  };
  c.Logger = [this](std::string_view line) { logf("%s", line); };
  c.OnEvent = [this](const MCPEvent& ev) { EmitMCPEvent(ev); };
  auto endpoint = std::make_shared<bridge::MCP>(std::move(c));
  if (auto r = b.EnableMCP(endpoint); !r) {
    logf("mcp: %s", r.error().message());
    return;
  }
  std::lock_guard l(mcp_->mu);
  if (initErr_) {
    logf("mcp: no token without the data folder; every request is refused");
  } else if (auto token = ensureMCPToken(*mcp_); token) {
    endpoint->SetToken(*token);
  } else {
    logf("mcp: no token (%s); every request is refused", token.error().message());
  }
  mcp_->endpoint = endpoint;
}

}  // namespace deck::dlengine

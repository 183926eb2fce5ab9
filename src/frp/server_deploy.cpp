// Deploying the relay to the user's own server: the preview of the masked
// script and of the server's host key, pinning that key, and the run over SSH
// with one report per step.
#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "frp/deploy/sshkey.h"
#include "frp/download.h"
#include "frp/manager.h"

#ifndef DECK_RELEASE_MIRROR_URL
#define DECK_RELEASE_MIRROR_URL "https://dl.kavra.ai"
#endif

namespace deck::frp {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCaddyVersion = "2.11.7";
constexpr std::string_view kConnectTitle = "连接 VPS 并核对主机指纹";
constexpr std::string_view kNoPin = "还没有确认 VPS 的主机指纹";
constexpr std::string_view kNoPinHint = "先点「预览部署脚本」,核对并确认指纹后再部署";
constexpr std::string_view kScriptFailed = "生成部署脚本失败:";
constexpr std::string_view kScriptHint = "检查 VPS 地址与域名后重新保存";
// The code forge the upstream archives come from when the mirror fails.
constexpr std::string_view kForgeHost = "github.com";

bool complete(const controlTLS& t) {
  return !t.CACert.empty() && !t.CAKey.empty() && !t.ServerCert.empty() && !t.ServerKey.empty() &&
         !t.ServerName.empty();
}

int sshPort(const Config& c) { return c.SSHPort > 0 ? static_cast<int>(c.SSHPort) : 22; }

std::string cutRunes(const std::string& s, size_t max) {
  if (RuneCount(s) <= max) return s;
  size_t pos = 0;
  for (size_t i = 0; i < max; ++i) pos += DecodeRune(s, pos).size;
  return s.substr(0, pos) + "…";
}

}  // namespace

void to_json(Json& j, const StepInfo& s) { j = Json{{"id", s.ID}, {"title", s.Title}}; }
void to_json(Json& j, const HostKeyInfo& s) {
  j = Json{{"fingerprint", s.Fingerprint}, {"keyType", s.KeyType}, {"state", s.State}, {"pinned", s.Pinned}};
}
void to_json(Json& j, const DeployPreview& s) {
  j = Json::object();
  j["script"] = s.Script;
  j["steps"] = Json::array();
  for (const auto& st : s.Steps) j["steps"].push_back(st);
  j["hostKey"] = s.HostKey;
  j["publicUrl"] = s.PublicURL;
  j["plaintext"] = s.Plaintext;
  j["ports"] = s.Ports;
  j["warnings"] = s.Warnings;
}
void to_json(Json& j, const DeployStep& s) {
  j = Json{{"id", s.ID}, {"title", s.Title}, {"status", s.Status}, {"detail", s.Detail}};
}
void to_json(Json& j, const DeployResult& s) {
  j = Json{{"ok", s.OK}, {"error", s.Error}, {"hint", s.Hint}, {"publicUrl", s.PublicURL}, {"plaintext", s.Plaintext}};
}

std::string DeployTsDeclarations() {
  return "export interface TunnelDeployPreview {\n"
         "  script: string\n  steps: { id: string; title: string }[]\n"
         "  hostKey: { fingerprint: string; keyType: string; state: string; pinned: string }\n"
         "  publicUrl: string\n  plaintext: boolean\n  ports: number[]\n  warnings: string[]\n}\n";
}

std::string lastLine(std::string_view text) {
  auto lines = Split(TrimSpace(text), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = TrimSpace(*it);
    if (!l.empty()) return std::string(l);
  }
  return "";
}

std::string joinInts(const std::vector<int>& v) {
  std::vector<std::string> parts;
  for (int n : v) parts.push_back(std::to_string(n));
  return Join(parts, "、");
}

Result<deploy::Plan> buildPlan(std::string_view token, const Config& cfg, const controlTLS& tls) {
  return buildPlan(token, cfg, tls, frpPins(), caddyPins());
}

Result<deploy::Plan> buildPlan(std::string_view token, const Config& cfg, const controlTLS& tls, const PinTable& frpPinTable,
                               const PinTable& caddyPinTable) {
  auto frps = renderFRPS(token, cfg);
  if (!frps) return Fail(frps.error());
  if (!complete(tls) || tls.ServerName != tlsServerName(cfg)) return Fail("控制连接证书缺失或与 VPS 地址不符");
  const std::string mirror = releaseOrigin("KAVRA_RELEASE_MIRROR_URL", DECK_RELEASE_MIRROR_URL);
  const std::string forge = releaseOrigin("KAVRA_GITHUB_DOWNLOAD_URL", "https://github.com");
  deploy::Plan p;
  p.FrpVersion = std::string(kFRPVersion);
  p.FrpsSHA256 = frpServerSHA256(frpPinTable);
  p.FrpsPrimaryURL = mirror + "/frp/v" + std::string(kFRPVersion);
  p.FrpsFallbackURL = forge + "/fatedier/frp/releases/download/v" + std::string(kFRPVersion);
  p.FrpsTOML = *frps;
  p.FrpsCertPEM = tls.ServerCert;
  p.FrpsKeyPEM = tls.ServerKey;
  const bool domain = !cfg.Domain.empty();
  p.FirewallPorts = domain ? std::vector<int>{kFRPSControlPort, 80, 443} : std::vector<int>{kFRPSControlPort, 80};
  p.Secrets = {std::string(token), std::string(TrimSpace(tls.ServerKey))};
  if (domain) {
    auto caddyfile = renderCaddyfile(cfg);
    if (!caddyfile) return Fail(caddyfile.error());
    p.Caddyfile = *caddyfile;
    p.CaddyVersion = std::string(kCaddyVersion);
    for (const auto& [arch, sum] : caddyPinTable) p.CaddySHA512[arch] = sum;
    p.CaddyPrimaryURL = mirror + "/caddy/v" + std::string(kCaddyVersion);
    p.CaddyFallbackURL = forge + "/caddyserver/caddy/releases/download/v" + std::string(kCaddyVersion);
    p.ListenPorts = {kFRPSControlPort, kFRPSVhostBehindCaddy, 80, 443};
    p.LoopbackPorts = {kFRPSVhostBehindCaddy};
  } else {
    p.ListenPorts = {kFRPSControlPort, 80};
  }
  return p;
}

DeployResult failResult(const Error& err) {
  DeployResult r;
  if (const auto* fe = err.As<FieldError>()) {
    r.Error = fe->Msg;
    r.Hint = "在上方表单改正后重试";
    return r;
  }
  std::tie(r.Error, r.Hint) = splitUserError(err);
  return r;
}

Error sshDialError(const Error& err, const Config& cfg) {
  if (const auto* m = err.As<deploy::HostKeyMismatchError>()) {
    return userError("VPS 的主机指纹变了(已确认 " + std::string(TrimSpace(m->Pinned)) + ",这次是 " + m->Got + "),已拒绝连接",
                     "如果你刚重装过这台 VPS,点「重新信任」后重新预览并确认指纹;否则不要继续,可能有人在冒充你的 VPS", err);
  }
  if (err.Is(deploy::ErrHostKeyNotConfirmed())) return userError(std::string(kNoPin), std::string(kNoPinHint), err);
  if (err.Is(deploy::ErrPrivateKeyEncrypted()))
    return userError("私钥是加密的,但没有填写私钥口令", "在表单里填写私钥口令并保存后重试", err);
  if (err.As<deploy::AuthError>()) {
    return userError("VPS 拒绝了登录(用户 " + cfg.User + ")",
                     "核对用户名与口令/私钥;部分云厂商默认禁止 root 口令登录,可改用私钥或在控制台开启", err);
  }
  if (err.Is(ErrContextCanceled()) || err.Is(ErrContextDeadlineExceeded()))
    return userError("连接 VPS 被取消或超时", "检查网络后重新部署", err);
  return userError(Sprintf("连不上 VPS 的 SSH(%s:%d):%s", cfg.Host, sshPort(cfg), err.message()),
                   "确认 VPS 已开机、地址与 SSH 端口正确,并在云厂商安全组放行该端口后重试", err);
}

Error stepFailure(const Error& err, const Config& cfg) {
  if (err.Is(deploy::ErrNeedRoot())) {
    return userError("用户 " + cfg.User + " 不是 root,也没有免密 sudo 权限",
                     "改用 root 登录,或在 VPS 上为该用户配置免密 sudo 后重新部署", err);
  }
  const auto* se = err.As<deploy::StepError>();
  if (!se) return userError("部署失败:" + err.message(), "检查网络后重新部署(脚本可重复执行)", err);
  const std::string detail = cutRunes(lastLine(se->Detail), 200);
  const std::string& id = se->Step;
  if (id == "preflight")
    return userError("VPS 环境检查没通过:" + detail, "按原因处理(例如停掉占用端口的程序)后重新部署", err);
  if (id == "frps-service" || id == "verify") {
    return userError("VPS 上的服务没有正常运行:" + detail,
                     "在 VPS 上运行 journalctl -u kavra-frps -n 50(有域名再看 kavra-caddy)查看原因,处理后重新部署", err);
  }
  if (id == "install-frps" || id == "caddy") {
    if (Contains(se->Detail, "校验失败")) {
      return userError("VPS 下载的安装包校验失败,已删除:" + detail,
                       "可能是 VPS 的网络被劫持;稍后重新部署,仍失败请联系 Kavra 支持", err);
    }
    return userError("VPS 安装组件失败:" + detail,
                     "确认 VPS 能访问 " + std::string(kForgeHost) + " 后重新部署(脚本可重复执行)", err);
  }
  return userError("部署第「" + id + "」步失败:" + detail, "处理后重新部署(脚本可重复执行)", err);
}

Result<Manager::snapshot> Manager::deploySnapshot() {
  std::lock_guard lock(mu_);
  snapshot s{st_};
  if (auto fe = validateConfig(s.st.cfg)) return Fail(*fe);
  if (s.st.cfg.AuthMethod == kAuthKey) {
    if (s.st.sec.PrivateKey.empty()) return Fail(fieldError("privateKey", "请粘贴登录 VPS 的私钥并保存"));
  } else if (s.st.sec.Password.empty()) {
    return Fail(fieldError("password", "请填写登录 VPS 的口令并保存"));
  }
  if (!validToken(s.st.sec.Token)) return Fail(userError("隧道认证令牌缺失", "重新保存一次 VPS 信息即可自动生成"));
  return s;
}

Result<std::pair<bool, controlTLS>> Manager::tlsForDeploy(const Config& cfg) {
  const std::string name = tlsServerName(cfg);
  const Time now = opts_.Now->Now();
  controlTLS stored;
  std::optional<controlTLS> pending;
  {
    std::lock_guard lock(mu_);
    stored = st_.tls;
    pending = pendingTLS_;
  }
  EnsuredTLS fresh = ensureControlTLS(name, now, stored);
  if (fresh.err) {
    return Fail(userError("生成隧道控制连接证书失败:" + fresh.err->message(), "重试一次;仍失败请重启 Deck", *fresh.err));
  }
  controlTLS use = fresh.tls;
  // The certificate a preview showed is the one the deployment installs.
  if (fresh.changed && pending && complete(*pending) && (pending->CACert == stored.CACert || !caUsable(now, stored))) {
    EnsuredTLS again = ensureControlTLS(name, now, *pending);
    if (!again.err && !again.changed) use = *pending;
  }
  {
    std::lock_guard lock(mu_);
    pendingTLS_ = use;
  }
  return std::pair{fresh.changed, use};
}

Result<void> Manager::persistTLS(const controlTLS& tls) {
  std::lock_guard lock(mu_);
  state next = st_;
  next.tls = tls;
  if (auto r = saveState(statePath_, opts_.Seal, next); !r) {
    return Fail(userError("保存隧道控制连接证书失败:" + r.error().message(), "检查磁盘空间与目录权限后重新部署", r.error()));
  }
  st_ = std::move(next);
  return {};
}

Result<DeployPreview> Manager::DeployPreview(const Context& ctx) {
  auto snap = deploySnapshot();
  if (!snap) return Fail(snap.error());
  const Config& cfg = snap->st.cfg;
  auto tls = tlsForDeploy(cfg);
  if (!tls) return Fail(tls.error());
  auto scriptFailed = [](const Error& e) {
    return userError(std::string(kScriptFailed) + e.message(), std::string(kScriptHint), e);
  };
  auto plan = buildPlan(snap->st.sec.Token, cfg, tls->second, frpPinsOf(), caddyPinsOf());
  if (!plan) return Fail(scriptFailed(plan.error()));
  auto script = deploy::FullScript(true, *plan);
  if (!script) return Fail(scriptFailed(script.error()));
  auto sections = deploy::Sections(*plan);
  if (!sections) return Fail(scriptFailed(sections.error()));

  const int port = sshPort(cfg);
  auto key = opts_.ProbeHostKey(ctx.WithTimeout(std::chrono::seconds(20)), cfg.Host, port);
  if (!key) {
    return Fail(userError(Sprintf("连不上 VPS 的 SSH(%s:%d):%s", cfg.Host, port, key.error().message()),
                          "确认 VPS 已开机、地址与 SSH 端口填写正确,并在云厂商安全组放行该端口后重试", key.error()));
  }
  std::string pinned;
  {
    std::lock_guard lock(mu_);
    probed_ = probeResult{cfg.Host, port, key->Fingerprint};
    pinned = st_.hostKey;
  }

  frp::DeployPreview out;
  out.Script = std::move(*script);
  out.HostKey = {key->Fingerprint, key->Type,
                 pinned.empty() ? "new" : (pinned == key->Fingerprint ? "trusted" : "changed"), pinned};
  std::tie(out.PublicURL, out.Plaintext) = publicURL(cfg);
  out.Steps.push_back({"connect", std::string(kConnectTitle)});
  for (const auto& s : *sections) out.Steps.push_back({s.ID, s.Title});
  out.Ports = plan->FirewallPorts;
  if (out.Plaintext) {
    out.Warnings.push_back("没有域名:对外地址是明文 http,队员的 key 在网络上可能被窃听。建议给 VPS 配一个域名,改用 https。");
  } else {
    out.Warnings.push_back("请先在域名服务商把 " + cfg.Domain + " 的 A 记录指向 " + cfg.Host + ",否则证书申请会失败。");
  }
  out.Warnings.push_back("请在云厂商控制台的安全组放行 TCP " + joinInts(out.Ports) + "。");
  if (out.HostKey.State == "changed") {
    out.Warnings.push_back("VPS 的主机指纹和上次确认的不一致:可能有人在中间冒充你的 VPS,也可能是你重装了系统。已拒绝部署。");
  }
  return out;
}

Result<void> Manager::ConfirmHostKey(std::string_view fingerprint) {
  const std::string fp(TrimSpace(fingerprint));
  std::lock_guard lock(mu_);
  if (!probed_ || probed_->host != st_.cfg.Host || probed_->port != sshPort(st_.cfg))
    return Fail(userError("还没有读取这台 VPS 的主机指纹", "先点「预览部署脚本」,核对指纹后再确认"));
  if (fp.empty() || fp != probed_->hostKey)
    return Fail(userError("确认的指纹与 VPS 出示的不一致", "重新点「预览部署脚本」,核对后再确认"));
  if (!st_.hostKey.empty() && st_.hostKey != fp) {
    return Fail(userError("VPS 的主机指纹变了,已拒绝",
                          "如果你确认刚重装过这台 VPS,先点「重新信任」清除旧指纹,再重新预览并确认;否则不要继续,检查网络是否被劫持"));
  }
  if (st_.hostKey == fp) return {};
  state next = st_;
  next.hostKey = fp;
  if (auto r = saveState(statePath_, opts_.Seal, next); !r)
    return Fail(userError("保存主机指纹失败:" + r.error().message(), "检查磁盘空间与目录权限后重试", r.error()));
  st_ = std::move(next);
  return {};
}

Result<void> Manager::ForgetHostKey() {
  std::lock_guard lock(mu_);
  if (st_.hostKey.empty()) return {};
  state next = st_;
  next.hostKey.clear();
  if (auto r = saveState(statePath_, opts_.Seal, next); !r)
    return Fail(userError("清除主机指纹失败:" + r.error().message(), "检查磁盘空间与目录权限后重试", r.error()));
  st_ = std::move(next);
  return {};
}

Result<void> Manager::deployChecks() {
  auto snap = deploySnapshot();
  if (!snap) return Fail(snap.error());
  if (snap->st.hostKey.empty()) return Fail(userError(std::string(kNoPin), std::string(kNoPinHint)));
  return {};
}

Result<void> Manager::CheckDeployable() {
  if (deploying_.load()) return Fail(userError("已经在部署了", "等当前部署结束"));
  return deployChecks();
}

Result<void> Manager::BeginDeploy() {
  bool expected = false;
  if (!deploying_.compare_exchange_strong(expected, true)) return Fail(userError("已经在部署了", "等当前部署结束"));
  if (auto r = deployChecks(); !r) {
    deploying_.store(false);
    return Fail(r.error());
  }
  return {};
}

DeployResult Manager::Deploy(const Context& ctx, const ProgressFunc& progress) {
  if (auto r = BeginDeploy(); !r) return failResult(r.error());
  return RunDeploy(ctx, progress);
}

DeployResult Manager::RunDeploy(const Context& ctx, const ProgressFunc& progress) {
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{deploying_};
  auto report = [&](const std::string& id, const std::string& title, const std::string& status, const std::string& detail) {
    if (progress) progress(DeployStep{id, title, status, detail});
  };

  auto snap = deploySnapshot();
  if (!snap) return failResult(snap.error());
  if (snap->st.hostKey.empty()) return failResult(userError(std::string(kNoPin), std::string(kNoPinHint)));
  // Everything below works from this snapshot: the mark written at the end
  // describes what this run put on the server, not the settings of later.
  const state& st = snap->st;
  const Config& cfg = st.cfg;

  auto tls = tlsForDeploy(cfg);
  if (!tls) return failResult(tls.error());
  auto plan = buildPlan(st.sec.Token, cfg, tls->second, frpPinsOf(), caddyPinsOf());
  auto sections = plan ? deploy::Sections(*plan) : Result<std::vector<deploy::Section>>(Fail(plan.error()));
  if (!sections) {
    return failResult(userError(std::string(kScriptFailed) + sections.error().message(), std::string(kScriptHint), sections.error()));
  }
  if (tls->first) {
    if (auto r = persistTLS(tls->second); !r) return failResult(r.error());
  }

  std::vector<std::string> secrets{st.sec.Token, st.sec.Password, st.sec.KeyPassphrase,
                                   std::string(TrimSpace(tls->second.ServerKey)), std::string(TrimSpace(tls->second.CAKey))};
  const std::string connect(kConnectTitle);
  report("connect", connect, "running", "");
  deploy::Target target;
  target.Host = cfg.Host;
  target.Port = sshPort(cfg);
  target.User = cfg.User;
  target.Pinned = st.hostKey;
  if (cfg.AuthMethod == kAuthKey) {
    target.PrivateKey = st.sec.PrivateKey;
    target.Passphrase = st.sec.KeyPassphrase;
  } else {
    target.Password = st.sec.Password;
  }
  auto runner = opts_.Dial(ctx, target);
  if (!runner) {
    Error ue = sshDialError(runner.error(), cfg);
    const auto* u = ue.As<UserError>();
    report("connect", connect, "error", deploy::Mask(u ? u->Msg : ue.message(), secrets));
    return failResult(ue);
  }
  report("connect", connect, "ok", "主机指纹一致:" + std::string(TrimSpace(st.hostKey)));

  auto run = deploy::Execute(ctx, **runner, deploy::Prelude(*plan), *sections, secrets,
                             [&](const std::string& id, const std::string& title, const std::string& status,
                                 const std::string& detail) { report(id, title, status, detail); });
  runner->reset();
  if (!run) return failResult(stepFailure(run.error(), cfg));

  {
    std::lock_guard lock(mu_);
    state next = st_;
    next.deployed = deployedMark{cfg.Host,
                                 cfg.Domain,
                                 normalizedPurpose(cfg.Purpose),
                                 cfg.DualHang,
                                 opts_.Now->Now().UTC(),
                                 certFingerprint(tls->second.CACert),
                                 certNotAfter(tls->second.ServerCert).UTC()};
    if (auto r = saveState(statePath_, opts_.Seal, next); !r) {
      return failResult(userError("VPS 已部署好,但本机保存部署状态失败:" + r.error().message(),
                                  "检查磁盘空间后再点一次「部署到 VPS」(可重复执行)", r.error()));
    }
    st_ = std::move(next);
    lastErr_.clear();
    lastHint_.clear();
  }

  DeployResult out;
  out.OK = true;
  std::tie(out.PublicURL, out.Plaintext) = publicURL(cfg);
  if (auto ca = writeCAFile(tls->second.CACert); !ca) std::tie(out.Error, out.Hint) = splitUserError(ca.error());
  // A start is refused while a deployment runs, so the flag goes first.
  deploying_.store(false);
  if (isRunning()) {
    if (auto r = restartIfRunning(ctx); !r) std::tie(out.Error, out.Hint) = splitUserError(r.error());
  }
  return out;
}

}  // namespace deck::frp

#include "frp/manager.h"

#include <chrono>
#include <stdexcept>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "frp/deploy/sshkey.h"
#include "frp/jsonread.h"
#include "secretbox/secretbox.h"

namespace deck::frp {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDirHint = "检查磁盘空间与目录权限后重试";

std::string buildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace

std::string UserError::Error() const { return Hint.empty() ? Msg : Msg + "。下一步:" + Hint; }

Error userError(std::string msg, std::string hint) {
  return Error::Typed(UserError{std::move(msg), std::move(hint)});
}
Error userError(std::string msg, std::string hint, Error cause) {
  return Error::Typed(UserError{std::move(msg), std::move(hint)}, std::move(cause));
}

void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["binaryInstalled"] = s.BinaryInstalled;
  j["installing"] = s.Installing;
  j["downloadDone"] = s.DownloadDone;
  j["downloadTotal"] = s.DownloadTotal;
  j["version"] = s.Version;
  j["configured"] = s.Configured;
  j["deployed"] = s.Deployed;
  j["needsRedeploy"] = s.NeedsRedeploy;
  j["deploying"] = s.Deploying;
  j["running"] = s.Running;
  j["connected"] = s.Connected;
  j["pid"] = s.PID;
  j["uptimeSec"] = s.UptimeSec;
  j["purpose"] = s.Purpose;
  j["dualHang"] = s.DualHang;
  j["publicUrl"] = s.PublicURL;
  if (!s.GatewayURL.empty()) j["gatewayUrl"] = s.GatewayURL;
  j["plaintext"] = s.Plaintext;
  j["hostKeyFingerprint"] = s.HostKeyFingerprint;
  j["lastError"] = s.LastError;
  j["lastErrorHint"] = s.LastErrorHint;
  j["logPath"] = s.LogPath;
  j["controlTlsVerified"] = s.ControlTLSVerified;
  j["controlTlsNotAfter"] = s.ControlTLSNotAfter;
  j["controlTlsNotice"] = s.ControlTLSNotice;
  if (!s.CloudInstanceID.empty()) j["cloudInstanceId"] = s.CloudInstanceID;
}

// Status only goes out to the page; reading it back serves the binding
// table's decoder.
void from_json(const Json& j, Status& s) {
  Status out;
  jsonread::Bool(j, "binaryInstalled", out.BinaryInstalled);
  jsonread::Bool(j, "installing", out.Installing);
  jsonread::Int(j, "downloadDone", out.DownloadDone);
  jsonread::Int(j, "downloadTotal", out.DownloadTotal);
  jsonread::String(j, "version", out.Version);
  jsonread::Bool(j, "configured", out.Configured);
  jsonread::Bool(j, "deployed", out.Deployed);
  jsonread::Bool(j, "needsRedeploy", out.NeedsRedeploy);
  jsonread::Bool(j, "deploying", out.Deploying);
  jsonread::Bool(j, "running", out.Running);
  jsonread::Bool(j, "connected", out.Connected);
  jsonread::Int(j, "pid", out.PID);
  jsonread::Int(j, "uptimeSec", out.UptimeSec);
  jsonread::String(j, "purpose", out.Purpose);
  jsonread::Bool(j, "dualHang", out.DualHang);
  jsonread::String(j, "publicUrl", out.PublicURL);
  jsonread::String(j, "gatewayUrl", out.GatewayURL);
  jsonread::Bool(j, "plaintext", out.Plaintext);
  jsonread::String(j, "hostKeyFingerprint", out.HostKeyFingerprint);
  jsonread::String(j, "lastError", out.LastError);
  jsonread::String(j, "lastErrorHint", out.LastErrorHint);
  jsonread::String(j, "logPath", out.LogPath);
  jsonread::Bool(j, "controlTlsVerified", out.ControlTLSVerified);
  jsonread::String(j, "controlTlsNotAfter", out.ControlTLSNotAfter);
  jsonread::String(j, "controlTlsNotice", out.ControlTLSNotice);
  jsonread::String(j, "cloudInstanceId", out.CloudInstanceID);
  s = std::move(out);
}

std::string StatusTsDeclaration() {
  return "export interface TunnelStatus {\n"
         "  binaryInstalled: boolean\n  installing: boolean\n  downloadDone: number\n  downloadTotal: number\n"
         "  version: string\n  configured: boolean\n  deployed: boolean\n  needsRedeploy: boolean\n"
         "  deploying: boolean\n  running: boolean\n  connected: boolean\n  pid: number\n  uptimeSec: number\n"
         "  purpose: string\n  dualHang: boolean\n  publicUrl: string\n  gatewayUrl?: string\n  plaintext: boolean\n"
         "  hostKeyFingerprint: string\n  lastError: string\n  lastErrorHint: string\n  logPath: string\n"
         "  controlTlsVerified: boolean\n  controlTlsNotAfter: string\n  controlTlsNotice: string\n"
         "  cloudInstanceId?: string\n}\n";
}

std::string ResolveDataDir(const std::string& base) {
  const std::string edge = JoinPath(base, "edge");
  const std::string legacy = JoinPath(base, "team-tunnel");
  auto isDir = [](const std::string& p) {
    auto st = Stat(p);
    return st && st->IsDir();
  };
  if (!isDir(edge) && isDir(legacy)) {
    if (std::rename(legacy.c_str(), edge.c_str()) != 0) return legacy;
  }
  return edge;
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Seal) opts_.Seal = [](std::string_view b) { return secretbox::Seal(b); };
  if (!opts_.Open) opts_.Open = [](std::string_view t) { return secretbox::Open(t); };
  if (!opts_.CheckPrivateKey) opts_.CheckPrivateKey = deploy::CheckPrivateKey;
  if (!opts_.Random) opts_.Random = secureRandom;
  if (opts_.GOOS.empty()) opts_.GOOS = "linux";
  if (opts_.GOARCH.empty()) opts_.GOARCH = buildArch();
  if (opts_.Now == nullptr) opts_.Now = &SystemClock();
  if (!opts_.Launch) opts_.Launch = platformLaunch;
  if (!opts_.Environ) opts_.Environ = processEnviron;
  if (opts_.StartTimeout <= std::chrono::milliseconds::zero()) opts_.StartTimeout = std::chrono::seconds(20);
  if (opts_.StopGrace <= std::chrono::milliseconds::zero()) opts_.StopGrace = std::chrono::seconds(3);
  if (!opts_.ProbeHostKey) {
    opts_.ProbeHostKey = [](const Context& ctx, const std::string& host, int port) {
      return deploy::ProbeHostKey(ctx, host, port);
    };
  }
  if (!opts_.Dial) {
    opts_.Dial = [](const Context& ctx, const deploy::Target& t) -> Result<std::unique_ptr<deploy::Runner>> {
      auto c = deploy::Dial(ctx, t);
      if (!c) return Fail(c.error());
      return std::unique_ptr<deploy::Runner>(std::move(*c));
    };
  }
  dataDir_ = opts_.DataDir;
  goos_ = opts_.GOOS;
  goarch_ = opts_.GOARCH;
  statePath_ = JoinPath(dataDir_, "tunnel.json");
  logPath_ = JoinPath(JoinPath(dataDir_, "logs"), "frpc.log");

  loadedState loaded = loadState(statePath_, opts_.Open);
  st_ = std::move(loaded.st);
  if (loaded.err) {
    loadErr_ = loaded.err;
    keepDamaged_ = loaded.damaged;
    if (loaded.err->Is(ErrSealedUnreadable())) {
      lastErr_ = "保存的 VPS 登录凭据无法在这台电脑/这个 Windows 用户下解密";
      lastHint_ = "重新填写 VPS 口令或私钥并保存,然后重新部署一次";
    } else {
      lastErr_ = "隧道配置文件损坏:" + loaded.err->message();
      lastHint_ = "重新填写 VPS 信息并保存即可覆盖";
    }
  }
}

std::shared_ptr<Manager> NewManager(Options opts) { return std::make_shared<Manager>(std::move(opts)); }

std::string Manager::binPath() const {
  return JoinPath(JoinPath(dataDir_, "bin"), goos_ == "windows" ? "frpc.exe" : "frpc");
}

bool Manager::binaryInstalled() const {
  auto st = Stat(binPath());
  if (!st || !st->IsRegular()) return false;
  auto marker = ReadFile(JoinPath(JoinPath(dataDir_, "bin"), "frpc.version"));
  return marker && TrimSpace(*marker) == kFRPVersion;
}

std::pair<bool, bool> Manager::deployedLocked() const {
  if (!st_.deployed) return {false, false};
  const deployedMark& m = *st_.deployed;
  const bool purposes =
      normalizedPurpose(m.purpose) == normalizedPurpose(st_.cfg.Purpose) && m.dualHang == st_.cfg.DualHang;
  const bool addresses = m.host == st_.cfg.Host && m.domain == st_.cfg.Domain;
  if (purposes && addresses && validToken(st_.sec.Token) && caMatchesLocked()) return {true, false};
  return {false, true};
}

bool Manager::caMatchesLocked() const {
  if (!st_.deployed || st_.deployed->caFingerprint.empty()) return true;
  return !st_.tls.CACert.empty() && certFingerprint(st_.tls.CACert) == st_.deployed->caFingerprint;
}

std::tuple<bool, std::string, std::string> Manager::controlTLSLocked(bool deployed) const {
  if (!st_.deployed) return {false, "", ""};
  const deployedMark& m = *st_.deployed;
  if (!m.caFingerprint.empty() && !caMatchesLocked()) {
    return {false, "", "本机保存的隧道 CA 证书已更换或丢失,与 VPS 上的证书不配套,隧道会连不上;点「重新部署」部署一次即可恢复"};
  }
  if (!deployed) return {false, "", ""};
  if (m.caFingerprint.empty()) {
    return {false, "", "隧道控制连接还没有校验 VPS 的证书(旧版部署),有被冒充的风险;建议点「重新部署」部署一次,之后自动启用校验"};
  }
  if (m.certNotAfter.IsZero()) return {true, "", ""};
  const std::string notAfter = FormatRFC3339(m.certNotAfter);
  const CivilTime local = m.certNotAfter.Local().Civil();
  const std::string date = Sprintf("%04d-%02d-%02d", local.year, local.month, local.day);
  const auto remaining = m.certNotAfter - opts_.Now->Now();
  if (remaining <= std::chrono::nanoseconds::zero()) {
    return {true, notAfter, "隧道控制连接的证书已于 " + date + " 过期,隧道会连不上;点「重新部署」部署一次即可续期"};
  }
  if (remaining > std::chrono::hours(720)) return {true, notAfter, ""};
  return {true, notAfter, "隧道控制连接的证书将于 " + date + " 到期;请在此之前点「重新部署」部署一次以续期"};
}

Config Manager::configViewLocked() const {
  Config v = st_.cfg;
  v.Password.clear();
  v.PrivateKey.clear();
  v.KeyPassphrase.clear();
  v.HasPassword = !st_.sec.Password.empty();
  v.HasPrivateKey = !st_.sec.PrivateKey.empty();
  v.HostKeyFingerprint = st_.hostKey;
  std::tie(v.Deployed, v.NeedsRedeploy) = deployedLocked();
  return v;
}

frp::Status Manager::Status() {
  frp::Status s;
  s.BinaryInstalled = binaryInstalled();
  s.Version = s.BinaryInstalled ? std::string(kFRPVersion) : "";
  s.Installing = installing_.load();
  s.Deploying = deploying_.load();
  s.LogPath = logPath_;

  std::lock_guard lock(mu_);
  s.DownloadDone = dlDone_;
  s.DownloadTotal = dlTotal_;
  const Config& c = st_.cfg;
  const bool valid = !validateConfig(c);
  const bool secret = c.AuthMethod == kAuthKey ? !st_.sec.PrivateKey.empty() : !st_.sec.Password.empty();
  s.Configured = valid && secret;
  std::tie(s.Deployed, s.NeedsRedeploy) = deployedLocked();
  s.Purpose = normalizedPurpose(c.Purpose);
  s.DualHang = c.DualHang;
  if (valid) {
    std::tie(s.PublicURL, s.Plaintext) = publicURL(c);
    s.GatewayURL = gatewayPublicURL(c);
  }
  s.HostKeyFingerprint = st_.hostKey;
  s.Running = proc_ != nullptr;
  if (s.Running) {
    s.Connected = connected_;
    s.PID = proc_->PID();
    s.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(opts_.Now->Now() - startedAt_).count();
    if (s.UptimeSec < 0) s.UptimeSec = 0;
  }
  s.LastError = lastErr_;
  s.LastErrorHint = lastHint_;
  std::tie(s.ControlTLSVerified, s.ControlTLSNotAfter, s.ControlTLSNotice) = controlTLSLocked(s.Deployed);
  s.CloudInstanceID = c.CloudInstanceID;
  return s;
}

Config Manager::GetConfig() {
  std::lock_guard lock(mu_);
  return configViewLocked();
}

Result<Config> Manager::SaveConfig(const Config& in) {
  const auto busy = [] { return userError("正在部署,不能修改配置", "等部署结束后再保存"); };
  if (deploying_.load()) return Fail(busy());
  Config cfg = normalize(in);
  if (auto err = validateConfig(cfg)) return Fail(*err);
  if (cfg.AuthMethod == kAuthKey && !TrimSpace(in.PrivateKey).empty()) {
    if (auto r = opts_.CheckPrivateKey(in.PrivateKey, in.KeyPassphrase); !r) {
      const bool needPassphrase = r.error().Is(deploy::ErrPrivateKeyEncrypted()) && in.KeyPassphrase.empty();
      return Fail(fieldError("privateKey", std::string("私钥无法读取:") +
                                               (needPassphrase ? "这是加密私钥,请同时填写私钥口令"
                                                               : "请粘贴完整的 OpenSSH/PEM 私钥(以 -----BEGIN "
                                                                 "开头),并确认口令正确")));
    }
  }

  std::lock_guard lock(mu_);
  // A deployment may have begun during the key check: it reads the state it
  // started with, so nothing may change under it.
  if (deploying_.load()) return Fail(busy());

  state next = st_;
  next.cfg = cfg;
  next.cfg.Password.clear();
  next.cfg.PrivateKey.clear();
  next.cfg.KeyPassphrase.clear();
  next.cfg.HasPassword = next.cfg.HasPrivateKey = false;
  next.cfg.HostKeyFingerprint.clear();
  next.cfg.Deployed = next.cfg.NeedsRedeploy = false;

  if (cfg.AuthMethod == kAuthKey) {
    if (!TrimSpace(in.PrivateKey).empty()) {
      next.sec.PrivateKey = std::string(TrimSpace(in.PrivateKey)) + "\n";
      next.sec.KeyPassphrase = in.KeyPassphrase;
    } else if (!in.KeyPassphrase.empty()) {
      next.sec.KeyPassphrase = in.KeyPassphrase;
    }
    next.sec.Password.clear();
  } else {
    if (!in.Password.empty()) next.sec.Password = in.Password;
    next.sec.PrivateKey.clear();
    next.sec.KeyPassphrase.clear();
  }

  if (!validToken(next.sec.Token)) {
    auto token = newToken(opts_.Random);
    if (!token) return Fail(userError("无法生成认证令牌:" + token.error().message(), "重试一次;仍失败请重启 Deck"));
    next.sec.Token = *token;
    // The server knows only the old token.
    next.deployed.reset();
  }

  const bool moved = ToLowerASCII(next.cfg.Host) != ToLowerASCII(st_.cfg.Host) || next.cfg.SSHPort != st_.cfg.SSHPort;
  if (moved) next.hostKey.clear();

  if (auto r = MkdirAll(dataDir_, 0700); !r) {
    return Fail(userError("无法创建隧道目录:" + r.error().message(), std::string(kDirHint), r.error()));
  }
  // A damaged file may still hold what its owner can open elsewhere (another
  // account's sealed secrets): it is kept aside before it is replaced.
  if (keepDamaged_) {
    if (auto r = atomicfile::BackupCorrupt(statePath_, opts_.Now->Now()); !r && !r.error().Is(ErrNotExist())) {
      return Fail(userError("保存隧道配置失败:" + r.error().message(), std::string(kDirHint), r.error()));
    }
  }
  if (auto r = saveState(statePath_, opts_.Seal, next); !r) {
    return Fail(userError("保存隧道配置失败:" + r.error().message(), std::string(kDirHint), r.error()));
  }
  st_ = std::move(next);
  keepDamaged_ = false;
  if (moved) probed_.reset();
  if (loadErr_) {
    loadErr_.reset();
    lastErr_.clear();
    lastHint_.clear();
  }
  return configViewLocked();
}

Result<std::string> Manager::writeCAFile(std::string_view caCertPEM) {
  if (caCertPEM.empty()) return Fail(userError("缺少隧道控制连接的 CA 证书", "点「部署到 VPS」重新部署一次"));
  if (auto r = MkdirAll(dataDir_, 0700); !r) {
    return Fail(userError("无法创建隧道目录:" + r.error().message(), std::string(kDirHint)));
  }
  const std::string path = JoinPath(dataDir_, "frps-ca.crt");
  if (auto r = atomicfile::WriteFile(path, caCertPEM, 0600); !r) {
    return Fail(userError("无法写入隧道 CA 证书:" + r.error().message(), std::string(kDirHint)));
  }
  return path;
}

}  // namespace deck::frp

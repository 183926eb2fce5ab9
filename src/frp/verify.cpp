#include "frp/verify.h"

#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "frp/jsonread.h"
#include "frp/manager.h"

namespace deck::frp {

namespace {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr auto kRequestLimit = std::chrono::seconds(12);
constexpr auto kConnectLimit = std::chrono::seconds(8);
constexpr size_t kBodyRead = 64 * 1024;

// The probe's own transport: never the upstream proxy of the settings, since
// the question is whether the outside reaches the VPS directly.
const platform::http::Client& defaultVerifyClient() {
  static const platform::http::Client client = [] {
    platform::http::TransportOptions t;
    t.connect_timeout = kConnectLimit;
    return platform::http::Client(platform::http::NewCurlTransport(t));
  }();
  return client;
}

std::string withoutScheme(std::string_view url) {
  return std::string(TrimPrefix(TrimPrefix(url, "https://"), "http://"));
}

}  // namespace

void to_json(Json& j, const VerifyResult& r) {
  j = Json::object();
  j["processRunning"] = r.ProcessRunning;
  j["connected"] = r.Connected;
  j["doorRunning"] = r.DoorRunning;
  j["purpose"] = r.Purpose;
  j["localReady"] = r.LocalReady;
  j["reachable"] = r.Reachable;
  j["statusCode"] = r.StatusCode;
  j["latencyMs"] = r.LatencyMS;
  j["publicUrl"] = r.PublicURL;
  j["plaintext"] = r.Plaintext;
  j["message"] = r.Message;
  j["hint"] = r.Hint;
}

// The result only goes out to the page; reading it back serves the binding
// table's decoder.
void from_json(const Json& j, VerifyResult& r) {
  VerifyResult out;
  jsonread::Bool(j, "processRunning", out.ProcessRunning);
  jsonread::Bool(j, "connected", out.Connected);
  jsonread::Bool(j, "doorRunning", out.DoorRunning);
  jsonread::String(j, "purpose", out.Purpose);
  jsonread::Bool(j, "localReady", out.LocalReady);
  jsonread::Bool(j, "reachable", out.Reachable);
  int64_t code = 0;
  jsonread::Int(j, "statusCode", code);
  out.StatusCode = static_cast<int>(code);
  jsonread::Int(j, "latencyMs", out.LatencyMS);
  jsonread::String(j, "publicUrl", out.PublicURL);
  jsonread::Bool(j, "plaintext", out.Plaintext);
  jsonread::String(j, "message", out.Message);
  jsonread::String(j, "hint", out.Hint);
  r = std::move(out);
}

std::string VerifyResultTsDeclaration() {
  return "export interface TunnelVerifyResult {\n"
         "  processRunning: boolean\n  connected: boolean\n  doorRunning: boolean\n  purpose: string\n"
         "  localReady: boolean\n  reachable: boolean\n  statusCode: number\n  latencyMs: number\n"
         "  publicUrl: string\n  plaintext: boolean\n  message: string\n  hint: string\n}\n";
}

bool isTimeout(const Error& err) { return err.Is(platform::http::ErrTimeout); }

std::pair<std::string, std::string> classifyProbe(std::string_view purpose, int status, bool marker,
                                                  const std::optional<Error>& err, const Status& st) {
  const bool door = normalizedPurpose(purpose) == kPurposeTeamDoor;
  const std::string service = door ? "前门" : "本机网关";
  const std::string ports = st.Plaintext ? "TCP 80" : "TCP 80/443";
  if (err) {
    const std::string text = err->message();
    const std::string low = ToLowerASCII(text);
    if (err->Is(platform::http::ErrNameResolution)) {
      return {"域名 " + withoutScheme(st.PublicURL) + " 解析失败",
              "到域名服务商把它的 A 记录指向 VPS 的公网 IP,生效通常需要几分钟"};
    }
    if (err->Is(platform::http::ErrCertificate) || Contains(text, "tls:")) {
      return {"HTTPS 证书还没就绪",
              "Caddy 首次申请证书约需 1~2 分钟,且要求域名已解析到 VPS、TCP 80/443 已放行;稍后再检测"};
    }
    if (err->Is(platform::http::ErrConnRefused) || Contains(low, "refused")) {
      return {"VPS 拒绝了连接", "确认部署成功,并在云厂商安全组放行 " + ports};
    }
    if (err->Is(ErrContextDeadlineExceeded()) || isTimeout(*err)) {
      return {"连接 VPS 超时", "检查云厂商安全组是否放行 " + ports + ",以及 VPS 是否在线"};
    }
    return {"访问对外地址失败:" + cutRunes(text, 160), "稍后再检测;一直失败请重新部署"};
  }
  if (door && !marker) {
    if (status == 404) return {"VPS 收到了请求,但没有转到你的前门", "确认隧道显示「已连接」;若改过域名或地址,请重新部署"};
    return {Sprintf("对外地址返回了 HTTP %d,但不是你的%s", status, service),
            "确认域名解析指向你的 VPS,并且 80/443 端口没有被别的程序占用"};
  }
  return {Sprintf("%s返回了 HTTP %d", service, status), "稍后再检测;一直失败请重启本机对应服务"};
}

probeOutcome Manager::probePublic(const Context& parent, const std::string& address, std::string_view path,
                                  bool teamDoor) {
  probeOutcome out;
  if (address.empty()) {
    out.err = Error("no public url");
    return out;
  }
  const Context ctx = parent.WithTimeout(kProbeLimit);
  std::string base = address;
  while (HasSuffix(base, "/")) base.pop_back();
  platform::http::ClientRequest req;
  req.url = base + std::string(path);
  req.header.Set("Accept", "application/json");
  req.proxy = platform::http::Proxy{};  // direct
  req.connect_timeout = kConnectLimit;
  req.timeout = kRequestLimit;
  if (auto left = ctx.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  req.follow_redirects = false;
  req.cancel = ctx.token();
  const platform::http::Client& client = opts_.VerifyClient ? *opts_.VerifyClient : defaultVerifyClient();
  const auto sent = SteadyClock::now();
  auto resp = client.Do(req);
  out.latencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - sent).count();
  if (!resp) {
    out.err = ctx.Err() && ctx.Err()->Is(ErrContextDeadlineExceeded()) ? Error(resp.error().message(), *ctx.Err())
                                                                        : resp.error();
    return out;
  }
  auto& r = **resp;
  size_t read = 0;
  while (read < kBodyRead) {
    auto chunk = r.ReadChunk();
    if (!chunk || !*chunk) break;
    read += (*chunk)->size();
  }
  r.Close();
  out.status = r.status;
  out.marker = teamDoor && !r.header.Get("X-Engine-Source-Code").empty();
  return out;
}

VerifyResult Manager::VerifyPurpose(const Context& ctx, bool localReady) {
  const frp::Status st = Status();
  VerifyResult res;
  res.Purpose = normalizedPurpose(st.Purpose);
  const bool door = res.Purpose == kPurposeTeamDoor;
  res.ProcessRunning = st.Running;
  res.Connected = st.Connected;
  res.Plaintext = st.Plaintext;
  res.DoorRunning = res.LocalReady = localReady;
  res.PublicURL = !door && !st.GatewayURL.empty() ? st.GatewayURL : st.PublicURL;
  if (!st.Deployed) {
    if (st.NeedsRedeploy) {
      res.Message = "VPS 地址或域名改过了,VPS 上还是旧配置";
      res.Hint = "点「部署到 VPS」重新部署一次";
    } else {
      res.Message = "还没有把中继部署到 VPS";
      res.Hint = "填好 VPS 信息后点「预览部署脚本」并完成部署";
    }
    return res;
  }
  // The gateway answers its health check at /health (it has no /healthz).
  const probeOutcome p = probePublic(ctx, res.PublicURL, door ? "/status" : "/health", door);
  res.StatusCode = p.status;
  res.LatencyMS = p.latencyMS;
  if (!p.err && p.status == 200 && (!door || p.marker)) {
    res.Reachable = true;
    res.Message = std::string(door ? "队员" : "外部客户端") + "可以访问:" + res.PublicURL;
    if (HasPrefix(res.PublicURL, "http://")) res.Hint = "当前是明文 http,密钥可能被窃听;建议配域名改用 https";
    return res;
  }
  if (!st.Running) {
    res.Message = "隧道没有运行";
    res.Hint = "点「启动隧道」";
  } else if (localReady && st.Connected) {
    std::tie(res.Message, res.Hint) = classifyProbe(res.Purpose, p.status, p.marker, p.err, st);
  } else if (localReady) {
    res.Message = "隧道还没连上 VPS";
    res.Hint = "稍等几秒再检测;一直连不上请确认 VPS 在线且安全组放行 TCP 7000";
  } else if (door) {
    res.Message = "前门没有运行,隧道转过来也没人接";
    res.Hint = "在小队长页面开始分享(可达方式选「自备 VPS 隧道」)";
  } else {
    res.Message = "本机网关没有运行,隧道转过来也没人接";
    res.Hint = "先在开始页或网关页启动本机网关,再检测";
  }
  return res;
}

}  // namespace deck::frp

#include "frp/config.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>
#include <stdexcept>

#include "base/json.h"
#include "base/strings.h"
#include "frp/jsonread.h"
#include "frp/netaddr.h"

namespace deck::frp {

using Json = nlohmann::ordered_json;
using generator::TomlValue;

namespace {

const RE2& hostNameRE() {
  static const RE2 re("^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)*[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}
const RE2& userRE() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_.-]{0,31}$");
  return re;
}
const RE2& emailRE() {
  static const RE2 re("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$");
  return re;
}
const RE2& tokenRE() {
  static const RE2 re("^[A-Za-z0-9]{32,128}$");
  return re;
}

bool fullMatch(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// Loopback, unspecified, multicast or link-local unicast: never a VPS.
bool reservedIP(const IP& ip) {
  const auto& b = ip.b;
  if (ip.v4) {
    const uint8_t a = b[12];
    const bool zero = a == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
    return a == 127 || zero || (a & 0xf0) == 0xe0 || (a == 169 && b[13] == 254);
  }
  bool allZero = true;
  for (int i = 0; i < 15; ++i) allZero = allZero && b[i] == 0;
  if (allZero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  return b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

constexpr std::string_view kReservedHostMsg = "VPS 地址不能是本机或保留地址,请填写云服务器控制台里显示的公网 IP";

TomlValue tomlString(std::string s) {
  TomlValue v;
  v.text = std::move(s);
  return v;
}
TomlValue tomlInt(int64_t n) {
  TomlValue v;
  v.kind = TomlValue::Kind::kInteger;
  v.integer = n;
  return v;
}
TomlValue tomlBool(bool f) {
  TomlValue v;
  v.kind = TomlValue::Kind::kBool;
  v.flag = f;
  return v;
}
TomlValue tomlList(std::vector<std::string> items) {
  TomlValue v;
  v.kind = TomlValue::Kind::kList;
  v.list = std::move(items);
  return v;
}
TomlValue tomlTable() {
  TomlValue v;
  v.kind = TomlValue::Kind::kTable;
  return v;
}
void put(TomlValue& table, std::string key, TomlValue v) { table.members.emplace_back(std::move(key), std::move(v)); }

// The TLS table of both files; every key is left out when false or empty.
struct frpTLS {
  bool enable = false;
  bool force = false;
  std::string certFile, keyFile, trustedCaFile, serverName;

  TomlValue toml() const {
    TomlValue t = tomlTable();
    if (enable) put(t, "enable", tomlBool(true));
    if (force) put(t, "force", tomlBool(true));
    if (!certFile.empty()) put(t, "certFile", tomlString(certFile));
    if (!keyFile.empty()) put(t, "keyFile", tomlString(keyFile));
    if (!trustedCaFile.empty()) put(t, "trustedCaFile", tomlString(trustedCaFile));
    if (!serverName.empty()) put(t, "serverName", tomlString(serverName));
    return t;
  }
};

TomlValue authTable(std::string token) {
  TomlValue t = tomlTable();
  put(t, "method", tomlString("token"));
  put(t, "token", tomlString(std::move(token)));
  return t;
}

TomlValue transportTable(const frpTLS& tls) {
  TomlValue t = tomlTable();
  put(t, "tls", tls.toml());
  return t;
}

TomlValue logTable() {
  TomlValue t = tomlTable();
  put(t, "to", tomlString("console"));
  put(t, "level", tomlString("info"));
  put(t, "disablePrintColor", tomlBool(true));
  return t;
}

TomlValue proxyTable(const frpcProxy& p) {
  TomlValue t = tomlTable();
  put(t, "name", tomlString(p.name));
  put(t, "type", tomlString(p.type));
  put(t, "localIP", tomlString(p.localIP));
  put(t, "localPort", tomlInt(p.localPort));
  put(t, "customDomains", tomlList(p.customDomains));
  if (!p.locations.empty()) put(t, "locations", tomlList(p.locations));
  if (p.https) {
    TomlValue set = tomlTable();
    put(set, "X-Forwarded-Proto", tomlString("https"));
    TomlValue headers = tomlTable();
    put(headers, "set", std::move(set));
    put(t, "requestHeaders", std::move(headers));
  }
  return t;
}

}  // namespace

void to_json(Json& j, const Config& c) {
  j = Json::object();
  j["purpose"] = c.Purpose;
  if (c.DualHang) j["dualHang"] = true;
  j["host"] = c.Host;
  j["sshPort"] = c.SSHPort;
  j["user"] = c.User;
  j["authMethod"] = c.AuthMethod;
  if (!c.Password.empty()) j["password"] = c.Password;
  if (!c.PrivateKey.empty()) j["privateKey"] = c.PrivateKey;
  if (!c.KeyPassphrase.empty()) j["keyPassphrase"] = c.KeyPassphrase;
  j["hasPassword"] = c.HasPassword;
  j["hasPrivateKey"] = c.HasPrivateKey;
  j["domain"] = c.Domain;
  j["email"] = c.Email;
  if (!c.CloudInstanceID.empty()) j["cloudInstanceId"] = c.CloudInstanceID;
  j["hostKeyFingerprint"] = c.HostKeyFingerprint;
  j["deployed"] = c.Deployed;
  j["needsRedeploy"] = c.NeedsRedeploy;
}

void from_json(const Json& j, Config& c) {
  if (!j.is_object()) throw std::runtime_error("tunnel settings must be an object");
  Config out;
  jsonread::String(j, "purpose", out.Purpose);
  jsonread::Bool(j, "dualHang", out.DualHang);
  jsonread::String(j, "host", out.Host);
  jsonread::Int(j, "sshPort", out.SSHPort);
  jsonread::String(j, "user", out.User);
  jsonread::String(j, "authMethod", out.AuthMethod);
  jsonread::String(j, "password", out.Password);
  jsonread::String(j, "privateKey", out.PrivateKey);
  jsonread::String(j, "keyPassphrase", out.KeyPassphrase);
  jsonread::Bool(j, "hasPassword", out.HasPassword);
  jsonread::Bool(j, "hasPrivateKey", out.HasPrivateKey);
  jsonread::String(j, "domain", out.Domain);
  jsonread::String(j, "email", out.Email);
  jsonread::String(j, "cloudInstanceId", out.CloudInstanceID);
  jsonread::String(j, "hostKeyFingerprint", out.HostKeyFingerprint);
  jsonread::Bool(j, "deployed", out.Deployed);
  jsonread::Bool(j, "needsRedeploy", out.NeedsRedeploy);
  c = std::move(out);
}

std::string ConfigTsDeclaration() {
  return "export interface TunnelConfig {\n"
         "  purpose: string\n  dualHang?: boolean\n  host: string\n  sshPort: number\n  user: string\n"
         "  authMethod: string\n  password?: string\n  privateKey?: string\n  keyPassphrase?: string\n"
         "  hasPassword: boolean\n  hasPrivateKey: boolean\n  domain: string\n  email: string\n"
         "  cloudInstanceId?: string\n  hostKeyFingerprint: string\n  deployed: boolean\n  needsRedeploy: boolean\n}\n";
}

Error fieldError(std::string field, std::string msg) { return Error::Typed(FieldError{std::move(field), std::move(msg)}); }

std::string normalizedPurpose(std::string_view purpose) {
  return std::string(purpose == kPurposeLocalGateway ? kPurposeLocalGateway : kPurposeTeamDoor);
}

Config normalize(Config c) {
  c.Host = std::string(TrimSpace(c.Host));
  c.User = std::string(TrimSpace(c.User));
  c.Email = std::string(TrimSpace(c.Email));
  c.CloudInstanceID = std::string(TrimSpace(c.CloudInstanceID));
  c.Domain = ToLowerASCII(TrimSuffix(TrimSpace(c.Domain), "."));
  c.Purpose = normalizedPurpose(c.Purpose);
  if (c.SSHPort == 0) c.SSHPort = 22;
  if (c.AuthMethod.empty()) c.AuthMethod = std::string(kAuthPassword);
  if (c.Domain.empty()) c.DualHang = false;
  return c;
}

std::optional<Error> validateConfig(const Config& c) {
  if (!c.Purpose.empty() && c.Purpose != kPurposeTeamDoor && c.Purpose != kPurposeLocalGateway) {
    return fieldError("purpose", "用途只能是小队前门或本机网关");
  }
  if (c.DualHang && c.Domain.empty()) {
    return fieldError("dualHang", "双挂需要填写域名(用两个子域名分别暴露前门与网关)");
  }
  if (c.Host.empty()) return fieldError("host", "请填写 VPS 的公网地址(IP 或主机名)");
  if (auto ip = parseIP(c.Host)) {
    if (reservedIP(*ip)) return fieldError("host", std::string(kReservedHostMsg));
    if (c.Domain.empty() && !ip->v4) {
      return fieldError("host", "没有域名时 VPS 地址需要是 IPv4 地址;请改填 IPv4,或填一个域名");
    }
  } else {
    if (c.Host.size() > 253 || !fullMatch(ToLowerASCII(c.Host), hostNameRE())) {
      return fieldError("host", "VPS 地址格式不对:请填写形如 203.0.113.10 的 IP 或形如 vps.example.com 的主机名");
    }
    if (isLocalHostname(c.Host)) return fieldError("host", std::string(kReservedHostMsg));
  }
  if (c.SSHPort < 1 || c.SSHPort > 65535) return fieldError("sshPort", "SSH 端口应在 1~65535 之间(一般是 22)");
  if (!fullMatch(c.User, userRE())) return fieldError("user", "请填写 SSH 用户名(一般是 root)");
  if (c.AuthMethod != kAuthPassword && c.AuthMethod != kAuthKey) {
    return fieldError("authMethod", "请选择用口令或私钥登录 VPS");
  }
  if (!c.Domain.empty()) {
    const bool ok = !parseIP(c.Domain) && Contains(c.Domain, ".") && c.Domain.size() <= 253 &&
                    fullMatch(c.Domain, hostNameRE());
    if (!ok) {
      return fieldError("domain",
                        "域名格式不对:请填写形如 example.com 的域名,并先把它的 A 记录指向 VPS;没有域名就留空");
    }
  }
  if (!c.Email.empty() && (c.Email.size() > 254 || !fullMatch(c.Email, emailRE()))) {
    return fieldError("email", "邮箱格式不对;不需要证书到期提醒可以留空");
  }
  return std::nullopt;
}

bool isLocalHostname(std::string_view host) {
  const std::string h = ToLowerASCII(TrimSuffix(host, "."));
  return h == "localhost" || HasSuffix(h, ".localhost") || HasSuffix(h, ".local");
}

std::pair<std::string, bool> publicURL(const Config& c) {
  if (!c.Domain.empty()) return {"https://" + c.Domain, false};
  if (!c.Host.empty()) return {"http://" + ToLowerASCII(c.Host), true};
  return {"", false};
}

std::string gatewayPublicURL(const Config& c) {
  if (normalizedPurpose(c.Purpose) == kPurposeLocalGateway) return publicURL(c).first;
  if (c.DualHang && !c.Domain.empty()) return "https://gateway." + c.Domain;
  return "";
}

frpcProxy httpProxy(std::string_view purpose, std::string customDomain, bool https) {
  frpcProxy p;
  const bool gateway = normalizedPurpose(purpose) == kPurposeLocalGateway;
  p.name = gateway ? "kavra-local-gateway" : "kavra-team-door";
  p.localPort = gateway ? 19090 : 19290;
  p.customDomains = {std::move(customDomain)};
  // The gateway's own status and balance routes answer without a token: only
  // the model API and the health check go out.
  if (gateway) p.locations = {"/v1/", "/v1beta/", "/health"};
  p.https = https;
  return p;
}

std::vector<frpcProxy> buildProxies(const Config& c, const LocalPorts& ports) {
  const std::string purpose = normalizedPurpose(c.Purpose);
  // A service moved off its usual port is still found where it listens.
  auto placed = [&](frpcProxy p) {
    const int known = p.name == "kavra-local-gateway" ? ports.gateway : ports.door;
    if (known > 0 && known <= 65535) p.localPort = known;
    return p;
  };
  std::vector<frpcProxy> out;
  const bool https = !c.Domain.empty();
  out.push_back(placed(httpProxy(purpose, https ? c.Domain : ToLowerASCII(c.Host), https)));
  if (c.DualHang && https) {
    if (purpose == kPurposeTeamDoor) {
      out.push_back(placed(httpProxy(kPurposeLocalGateway, "gateway." + c.Domain, true)));
    } else {
      out.push_back(placed(httpProxy(kPurposeTeamDoor, "team." + c.Domain, true)));
    }
  }
  return out;
}

Result<std::string> renderFRPC(const std::optional<TLSVerify>& verify, const Config& c, const LocalPorts& ports) {
  if (auto err = validateConfig(c)) return Fail(*err);
  frpTLS tls;
  tls.enable = true;
  if (verify) {
    if (verify->caFile.empty() || verify->serverName.empty()) return Fail("缺少证书校验参数");
    tls.trustedCaFile = verify->caFile;
    tls.serverName = verify->serverName;
  }
  TomlValue doc = tomlTable();
  put(doc, "serverAddr", tomlString(c.Host));
  put(doc, "serverPort", tomlInt(kFRPSControlPort));
  put(doc, "loginFailExit", tomlBool(true));
  put(doc, "auth", authTable("{{ .Envs." + std::string(kAuthTokenEnv) + " }}"));
  put(doc, "transport", transportTable(tls));
  put(doc, "log", logTable());
  TomlValue proxies;
  proxies.kind = TomlValue::Kind::kTableArray;
  for (const auto& p : buildProxies(c, ports)) proxies.elements.push_back(proxyTable(p));
  put(doc, "proxies", std::move(proxies));
  return encodeTOML(doc);
}

Result<std::string> renderFRPS(std::string_view token, const Config& c) {
  if (auto err = validateConfig(c)) return Fail(*err);
  if (!validToken(token)) return Fail("认证令牌无效");
  const bool domain = !c.Domain.empty();
  TomlValue doc = tomlTable();
  put(doc, "bindAddr", tomlString("0.0.0.0"));
  put(doc, "bindPort", tomlInt(kFRPSControlPort));
  if (domain) put(doc, "proxyBindAddr", tomlString("127.0.0.1"));
  put(doc, "vhostHTTPPort", tomlInt(domain ? kFRPSVhostBehindCaddy : 80));
  put(doc, "detailedErrorsToClient", tomlBool(false));
  put(doc, "auth", authTable(std::string(token)));
  frpTLS tls;
  tls.force = true;
  tls.certFile = "/etc/kavra-frp/frps-tls.crt";
  tls.keyFile = "/etc/kavra-frp/frps-tls.key";
  put(doc, "transport", transportTable(tls));
  put(doc, "log", logTable());
  return encodeTOML(doc);
}

Result<std::string> renderCaddyfile(const Config& c) {
  if (auto err = validateConfig(c)) return Fail(*err);
  if (c.Domain.empty()) return Fail("没有域名不需要 Caddy");
  std::string out;
  if (!c.Email.empty()) out += "{\n\temail " + c.Email + "\n}\n\n";
  auto site = [&](const std::string& name) {
    out += name + " {\n\treverse_proxy 127.0.0.1:" + std::to_string(kFRPSVhostBehindCaddy) + "\n}\n";
  };
  site(c.Domain);
  if (c.DualHang) {
    out += "\n";
    site((normalizedPurpose(c.Purpose) == kPurposeTeamDoor ? "gateway." : "team.") + c.Domain);
  }
  return out;
}

std::string encodeTOML(const TomlValue& doc) { return generator::EncodeTOML(doc, "  "); }

std::optional<IP> parseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  if (text.find(':') != std::string::npos) {
    if (::inet_pton(AF_INET6, text.c_str(), ip.b.data()) != 1) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip.b.begin());
    return ip;
  }
  uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  ip.b[10] = ip.b[11] = 0xff;
  std::copy(std::begin(v4), std::end(v4), ip.b.begin() + 12);
  ip.v4 = true;
  return ip;
}

bool validToken(std::string_view token) { return fullMatch(token, tokenRE()); }

}  // namespace deck::frp

#include "frp/deploy/script.h"

#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::frp::deploy {

const Error& ErrNeedRoot() {
  static const Error& e = *new Error("need root or passwordless sudo");
  return e;
}

namespace {

constexpr std::string_view kTomlEOF = "KAVRA_FRPS_TOML_EOF";
constexpr std::string_view kCaddyEOF = "KAVRA_CADDYFILE_EOF";
constexpr std::string_view kCertEOF = "KAVRA_FRPS_CERT_EOF";
constexpr std::string_view kKeyEOF = "KAVRA_FRPS_KEY_EOF";
constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[0-9]+\.[0-9]+\.[0-9]+$
bool validVersion(std::string_view v) {
  auto parts = Split(v, ".");
  if (parts.size() != 3) return false;
  for (const auto& p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (!isDigit(c)) return false;
  }
  return true;
}

bool lowerHex(std::string_view v, size_t len) {
  if (v.size() != len) return false;
  for (char c : v)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

bool alnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ^https://[A-Za-z0-9.-]+(/[A-Za-z0-9._/-]*)?$
bool validURL(std::string_view u) {
  if (!HasPrefix(u, "https://")) return false;
  u.remove_prefix(8);
  size_t i = 0;
  while (i < u.size() && (alnum(u[i]) || u[i] == '.' || u[i] == '-')) ++i;
  if (i == 0) return false;
  if (i == u.size()) return true;
  if (u[i] != '/') return false;
  for (; i < u.size(); ++i)
    if (!alnum(u[i]) && u[i] != '.' && u[i] != '_' && u[i] != '/' && u[i] != '-') return false;
  return true;
}

// ^[A-Za-z0-9+/=\- \n]+$
bool pemChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!alnum(c) && c != '+' && c != '/' && c != '=' && c != '-' && c != ' ' && c != '\n') return false;
  return true;
}

// A PEM armour line "-----<word> <LABEL>PRIVATE KEY-----" at pos, the label
// of capital letters, digits and spaces; gives the position after it or npos.
size_t keyArmourAt(std::string_view s, size_t pos, std::string_view word) {
  std::string head = "-----" + std::string(word) + " ";
  if (s.compare(pos, head.size(), head) != 0) return std::string_view::npos;
  size_t i = pos + head.size();
  size_t labelStart = i;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || isDigit(s[i]) || s[i] == ' ')) ++i;
  std::string_view label = s.substr(labelStart, i - labelStart);
  if (!HasSuffix(label, "PRIVATE KEY")) return std::string_view::npos;
  if (s.compare(i, 5, "-----") != 0) return std::string_view::npos;
  return i + 5;
}

// The first private-key block from `from`: [begin, end), end the text's end
// when no END line follows.
std::pair<size_t, size_t> findKeyBlock(std::string_view s, size_t from) {
  for (size_t b = s.find("-----BEGIN ", from); b != std::string_view::npos; b = s.find("-----BEGIN ", b + 1)) {
    size_t after = keyArmourAt(s, b, "BEGIN");
    if (after == std::string_view::npos) continue;
    for (size_t e = s.find("-----END ", after); e != std::string_view::npos; e = s.find("-----END ", e + 1)) {
      size_t end = keyArmourAt(s, e, "END");
      if (end != std::string_view::npos) return {b, end};
    }
    return {b, s.size()};
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool hasTerminatorLine(std::string_view text, std::string_view eof) {
  for (const auto& line : Split(text, "\n"))
    if (TrimSpace(line) == eof) return true;
  return false;
}

std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<void> validate(const Plan& p) {
  const bool caddy = !p.Caddyfile.empty();
  if (!validVersion(p.FrpVersion)) return Fail("frp 版本号无效");
  if (caddy && !validVersion(p.CaddyVersion)) return Fail("无效的 Caddy 版本号");
  if (p.FrpsSHA256.empty()) return Fail("缺少 frps 校验表");
  auto archOK = [](const std::string& k) { return k == "amd64" || k == "arm64" || k == "arm"; };
  for (const auto& [k, v] : p.FrpsSHA256)
    if (!archOK(k) || !lowerHex(v, 64)) return Fail(Sprintf("frps 校验表条目无效:%s", k));
  if (caddy) {
    if (p.CaddySHA512.empty()) return Fail("缺少 Caddy 校验表");
    for (const auto& [k, v] : p.CaddySHA512)
      if (!archOK(k) || !lowerHex(v, 128)) return Fail(Sprintf("无效的 Caddy 校验表条目:%s", k));
  }
  std::vector<const std::string*> urls{&p.FrpsPrimaryURL, &p.FrpsFallbackURL};
  if (caddy) urls.insert(urls.end(), {&p.CaddyPrimaryURL, &p.CaddyFallbackURL});
  for (const auto* u : urls)
    if (!validURL(*u)) return Fail("下载地址无效:" + Quote(*u));
  for (const auto* list : {&p.FirewallPorts, &p.ListenPorts, &p.LoopbackPorts})
    for (int port : *list)
      if (port < 1 || port > 65535) return Fail(Sprintf("端口无效:%d", port));
  if (TrimSpace(p.FrpsTOML).empty()) return Fail("缺少 frps 配置");
  if (p.FrpsCertPEM.empty() != p.FrpsKeyPEM.empty()) return Fail("frps 证书与私钥必须同时提供");
  if (!p.FrpsCertPEM.empty()) {
    std::string_view c = TrimSpace(p.FrpsCertPEM);
    if (!HasPrefix(c, kCertBegin) || !HasSuffix(c, kCertEnd) || !pemChars(c)) return Fail("frps 证书格式无效");
    std::string_view k = TrimSpace(p.FrpsKeyPEM);
    size_t lastLine = k.rfind('\n');
    std::string_view tail = lastLine == std::string_view::npos ? k : k.substr(lastLine + 1);
    bool endOK = keyArmourAt(tail, 0, "END") == tail.size();
    if (findKeyBlock(k, 0).first == std::string_view::npos || !endOK || !pemChars(k)) return Fail("frps 私钥格式无效");
  }
  if (hasTerminatorLine(p.FrpsTOML, kTomlEOF) || hasTerminatorLine(p.Caddyfile, kCaddyEOF) ||
      hasTerminatorLine(p.FrpsCertPEM, kCertEOF) || hasTerminatorLine(p.FrpsKeyPEM, kKeyEOF))
    return Fail("配置内容非法");
  return {};
}

std::string portsWords(const std::vector<int>& ports) {
  std::set<int> seen;
  std::vector<std::string> words;
  for (int p : ports)
    if (seen.insert(p).second) words.push_back(std::to_string(p));
  return Join(words, " ");
}

std::string writeSumFunc(std::string_view name, const std::map<std::string, std::string>& sums) {
  std::string out = std::string(name) + "() {\n  case \"$1\" in\n";
  for (const auto& [k, v] : sums) out += "    " + k + ") echo '" + v + "' ;;\n";  // std::map: ascending byte order
  out += "    *) echo '' ;;\n  esac\n}\n";
  return out;
}

std::string Prelude(const Plan& p) {
  const bool caddy = !p.Caddyfile.empty();
  std::string s = "set -euo pipefail\nexport LC_ALL=C\numask 022\n";
  s += "FRP_VERSION='" + p.FrpVersion + "'\n";
  if (caddy) s += "CADDY_VERSION='" + p.CaddyVersion + "'\n";
  s +=
      "FRP_DIR='/opt/kavra-frp'\n"
      "FRP_ETC='/etc/kavra-frp'\n"
      "CADDY_DIR='/opt/kavra-caddy'\n"
      "CADDY_ETC='/etc/kavra-caddy'\n"
      "CADDY_HOME='/var/lib/kavra-caddy'\n"
      "case \"$(uname -m)\" in\n"
      "  x86_64|amd64) ARCH=amd64 ;;\n"
      "  aarch64|arm64) ARCH=arm64 ;;\n"
      "  armv7l|armv6l|arm) ARCH=arm ;;\n"
      "  *) echo \"不支持的 CPU 架构:$(uname -m)\" >&2; exit 1 ;;\n"
      "esac\n";
  s += writeSumFunc("frp_sha256", p.FrpsSHA256);
  if (caddy) s += writeSumFunc("caddy_sha512", p.CaddySHA512);
  s +=
      "# fetch <输出文件> <地址...>:依次尝试,只有网络失败才换下一个来源;完整性由调用方校验。\n"
      "fetch() {\n"
      "  local out=\"$1\"; shift\n"
      "  local u\n"
      "  for u in \"$@\"; do\n"
      "    if curl -fsSL --proto '=https' --retry 2 --connect-timeout 15 --max-time 900 -o \"$out\" \"$u\"; then\n"
      "      echo \"已下载:$u\"\n"
      "      return 0\n"
      "    fi\n"
      "    echo \"下载失败,换下一个来源:$u\" >&2\n"
      "  done\n"
      "  return 1\n"
      "}\n";
  return s;
}

namespace {

std::string preflightBody(const Plan& p) {
  return
      "if [ \"$(uname -s)\" != \"Linux\" ]; then echo \"只支持 Linux VPS\" >&2; exit 1; fi\n"
      "if [ \"$(id -u)\" != \"0\" ]; then echo \"需要 root 权限执行\" >&2; exit 1; fi\n"
      "if ! command -v systemctl >/dev/null 2>&1 || [ ! -d /run/systemd/system ]; then\n"
      "  echo \"VPS 没有使用 systemd,本向导暂不支持\" >&2; exit 1\n"
      "fi\n"
      "need=\"\"\n"
      "for t in curl tar sha256sum sha512sum; do\n"
      "  command -v \"$t\" >/dev/null 2>&1 || need=\"$need $t\"\n"
      "done\n"
      "if [ -n \"$need\" ]; then\n"
      "  echo \"安装缺少的工具:$need\"\n"
      "  if command -v apt-get >/dev/null 2>&1; then\n"
      "    DEBIAN_FRONTEND=noninteractive apt-get update -y >/dev/null\n"
      "    DEBIAN_FRONTEND=noninteractive apt-get install -y curl tar >/dev/null\n"
      "  elif command -v dnf >/dev/null 2>&1; then\n"
      "    dnf install -y curl tar\n"
      "  elif command -v yum >/dev/null 2>&1; then\n"
      "    yum install -y curl tar\n"
      "  else\n"
      "    echo \"缺少工具:$need,且找不到 apt-get/dnf/yum 自动安装\" >&2; exit 1\n"
      "  fi\n"
      "fi\n"
      "if command -v ss >/dev/null 2>&1; then\n"
      "  for p in " + portsWords(p.ListenPorts) + "; do\n"
      "    owner=\"$(ss -ltnpH \"sport = :$p\" 2>/dev/null | head -n 1 || true)\"\n"
      "    if [ -n \"$owner\" ] && ! printf '%s' \"$owner\" | grep -qE '\"(frps|caddy)\"'; then\n"
      "      echo \"端口 $p 已被其它程序占用:$owner\" >&2; exit 1\n"
      "    fi\n"
      "  done\n"
      "fi\n"
      "echo \"环境检查通过:$(uname -sr) / $ARCH\"\n";
}

std::string installFrpsBody(const Plan& p) {
  return
      "want=\"$(frp_sha256 \"$ARCH\")\"\n"
      "if [ -z \"$want\" ]; then echo \"没有 $ARCH 架构 frps 的校验值\" >&2; exit 1; fi\n"
      "if [ -x \"$FRP_DIR/frps\" ] && [ \"$(\"$FRP_DIR/frps\" -v 2>/dev/null || true)\" = \"$FRP_VERSION\" ]; then\n"
      "  echo \"frps $FRP_VERSION 已安装,跳过下载\"\n"
      "  exit 0\n"
      "fi\n"
      "tmp=\"$(mktemp -d)\"\n"
      "trap 'rm -rf \"$tmp\"' EXIT\n"
      "name=\"frp_${FRP_VERSION}_linux_${ARCH}\"\n"
      "if ! fetch \"$tmp/$name.tar.gz\" \"" + p.FrpsPrimaryURL + "/$name.tar.gz\" \"" + p.FrpsFallbackURL +
      "/$name.tar.gz\"; then\n"
      "  echo \"frps 下载失败,检查 VPS 能否访问 GitHub\" >&2; exit 1\n"
      "fi\n"
      "got=\"$(sha256sum \"$tmp/$name.tar.gz\" | cut -d' ' -f1)\"\n"
      "if [ \"$got\" != \"$want\" ]; then\n"
      "  rm -f \"$tmp/$name.tar.gz\"\n"
      "  echo \"frps 安装包 sha256 校验失败(期望 $want,实际 $got),已删除\" >&2; exit 1\n"
      "fi\n"
      "tar -xzf \"$tmp/$name.tar.gz\" -C \"$tmp\" --no-same-owner \"$name/frps\"\n"
      "install -d -m 0755 \"$FRP_DIR\"\n"
      "install -m 0755 \"$tmp/$name/frps\" \"$FRP_DIR/frps.new\"\n"
      "mv -f \"$FRP_DIR/frps.new\" \"$FRP_DIR/frps\"\n"
      "echo \"frps $FRP_VERSION 安装完成(sha256 校验通过)\"\n";
}

std::string writeConfigBody(const Plan& p) {
  std::string s = "install -d -m 0700 \"$FRP_ETC\"\numask 077\n";
  if (!p.FrpsCertPEM.empty()) {
    s += "cat > /etc/kavra-frp/frps-tls.crt.new <<'" + std::string(kCertEOF) + "'\n" +
         std::string(TrimSpace(p.FrpsCertPEM)) + "\n" + std::string(kCertEOF) + "\n";
    s += "cat > /etc/kavra-frp/frps-tls.key.new <<'" + std::string(kKeyEOF) + "'\n" +
         std::string(TrimSpace(p.FrpsKeyPEM)) + "\n" + std::string(kKeyEOF) + "\n";
    s +=
        "chown 0:0 /etc/kavra-frp/frps-tls.crt.new /etc/kavra-frp/frps-tls.key.new\n"
        "chmod 0600 /etc/kavra-frp/frps-tls.crt.new /etc/kavra-frp/frps-tls.key.new\n"
        "mv -f /etc/kavra-frp/frps-tls.crt.new /etc/kavra-frp/frps-tls.crt\n"
        "mv -f /etc/kavra-frp/frps-tls.key.new /etc/kavra-frp/frps-tls.key\n"
        "echo \"已写入控制连接证书 /etc/kavra-frp/frps-tls.crt(私钥权限 600)\"\n";
  }
  s += "cat > \"$FRP_ETC/frps.toml.new\" <<'" + std::string(kTomlEOF) + "'\n" + trimTrailingNewlines(p.FrpsTOML) +
       "\n" + std::string(kTomlEOF) + "\n";
  s +=
      "chmod 0600 \"$FRP_ETC/frps.toml.new\"\n"
      "mv -f \"$FRP_ETC/frps.toml.new\" \"$FRP_ETC/frps.toml\"\n"
      "echo \"已写入 $FRP_ETC/frps.toml\"\n";
  return s;
}

const char* kFrpsUnit =
    "[Unit]\n"
    "Description=Kavra Deck team tunnel relay (frps)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/opt/kavra-frp/frps -c /etc/kavra-frp/frps.toml\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "LimitNOFILE=65536\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=full\n"
    "ProtectHome=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const char* kCaddyUnit =
    "[Unit]\n"
    "Description=Kavra Deck team tunnel HTTPS (Caddy)\n"
    "After=network-online.target kavra-frps.service\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "User=kavra-caddy\n"
    "Group=kavra-caddy\n"
    "Environment=HOME=/var/lib/kavra-caddy\n"
    "Environment=XDG_DATA_HOME=/var/lib/kavra-caddy\n"
    "Environment=XDG_CONFIG_HOME=/var/lib/kavra-caddy\n"
    "ExecStart=/opt/kavra-caddy/caddy run --config /etc/kavra-caddy/Caddyfile --adapter caddyfile\n"
    "ExecReload=/opt/kavra-caddy/caddy reload --config /etc/kavra-caddy/Caddyfile --adapter caddyfile --force\n"
    "TimeoutStopSec=5s\n"
    "LimitNOFILE=1048576\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "ProtectSystem=full\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string unitFile(std::string_view path, const char* unit) {
  return "cat > " + std::string(path) + " <<'KAVRA_UNIT_EOF'\n" + unit + "KAVRA_UNIT_EOF\n";
}

std::string frpsServiceBody() {
  return unitFile("/etc/systemd/system/kavra-frps.service", kFrpsUnit) +
         "systemctl daemon-reload\n"
         "systemctl enable kavra-frps >/dev/null 2>&1\n"
         "systemctl restart kavra-frps\n"
         "echo \"kavra-frps 服务已启动\"\n";
}

std::string caddyBody(const Plan& p) {
  return
      "want=\"$(caddy_sha512 \"$ARCH\")\"\n"
      "if [ -z \"$want\" ]; then echo \"Caddy 暂不支持 $ARCH 架构;可改用无域名模式\" >&2; exit 1; fi\n"
      "if [ -x \"$CADDY_DIR/caddy\" ] && [ \"$(\"$CADDY_DIR/caddy\" version 2>/dev/null | awk '{print $1}' || true)\" = "
      "\"v$CADDY_VERSION\" ]; then\n"
      "  echo \"Caddy $CADDY_VERSION 已安装,跳过下载\"\n"
      "else\n"
      "  tmp=\"$(mktemp -d)\"\n"
      "  trap 'rm -rf \"$tmp\"' EXIT\n"
      "  name=\"caddy_${CADDY_VERSION}_linux_${ARCH}.tar.gz\"\n"
      "  if ! fetch \"$tmp/$name\" \"" + p.CaddyPrimaryURL + "/$name\" \"" + p.CaddyFallbackURL + "/$name\"; then\n"
      "    echo \"Caddy 下载失败,检查 VPS 能否访问 GitHub\" >&2; exit 1\n"
      "  fi\n"
      "  got=\"$(sha512sum \"$tmp/$name\" | cut -d' ' -f1)\"\n"
      "  if [ \"$got\" != \"$want\" ]; then\n"
      "    rm -f \"$tmp/$name\"\n"
      "    echo \"Caddy 安装包 sha512 校验失败,已删除\" >&2; exit 1\n"
      "  fi\n"
      "  tar -xzf \"$tmp/$name\" -C \"$tmp\" --no-same-owner caddy\n"
      "  install -d -m 0755 \"$CADDY_DIR\"\n"
      "  install -m 0755 \"$tmp/caddy\" \"$CADDY_DIR/caddy.new\"\n"
      "  mv -f \"$CADDY_DIR/caddy.new\" \"$CADDY_DIR/caddy\"\n"
      "  echo \"Caddy $CADDY_VERSION 安装完成(sha512 校验通过)\"\n"
      "fi\n"
      "if ! id kavra-caddy >/dev/null 2>&1; then\n"
      "  useradd --system --home-dir \"$CADDY_HOME\" --shell /usr/sbin/nologin kavra-caddy 2>/dev/null ||\n"
      "    useradd -r -d \"$CADDY_HOME\" -s /sbin/nologin kavra-caddy\n"
      "fi\n"
      "install -d -m 0750 -o kavra-caddy -g kavra-caddy \"$CADDY_HOME\"\n"
      "install -d -m 0755 \"$CADDY_ETC\"\n"
      "cat > \"$CADDY_ETC/Caddyfile.new\" <<'" + std::string(kCaddyEOF) + "'\n" + trimTrailingNewlines(p.Caddyfile) +
      "\n" + std::string(kCaddyEOF) + "\n"
      "\"$CADDY_DIR/caddy\" adapt --config \"$CADDY_ETC/Caddyfile.new\" --adapter caddyfile >/dev/null\n"
      "mv -f \"$CADDY_ETC/Caddyfile.new\" \"$CADDY_ETC/Caddyfile\"\n" +
      unitFile("/etc/systemd/system/kavra-caddy.service", kCaddyUnit) +
      "systemctl daemon-reload\n"
      "systemctl enable kavra-caddy >/dev/null 2>&1\n"
      "systemctl restart kavra-caddy\n"
      "echo \"kavra-caddy 服务已启动;首次申请证书约需 1~2 分钟\"\n";
}

std::string firewallBody(const Plan& p) {
  std::string s;
  if (!p.LoopbackPorts.empty())
    s += "# frps 的 vhost 端口 " + portsWords(p.LoopbackPorts) + " 只听 127.0.0.1(proxyBindAddr),不放行。\n";
  s += "ports=\"" + portsWords(p.FirewallPorts) + "\"\nopened=\"\"\n";
  s +=
      "# ufw 的输出先收进变量再匹配:pipefail 下 grep -q 提前退出会让前面的命令收到 SIGPIPE,被当成失败。\n"
      "if command -v ufw >/dev/null 2>&1; then\n"
      "  ufw_status=\"$(ufw status 2>/dev/null || true)\"\n"
      "  if printf '%s\\n' \"$ufw_status\" | grep -q '^Status: active'; then\n"
      "    for p in $ports; do ufw allow \"$p/tcp\" >/dev/null; done\n"
      "    opened=\"ufw\"\n"
      "  fi\n"
      "fi\n"
      "if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then\n"
      "  for p in $ports; do firewall-cmd --permanent --add-port=\"$p/tcp\" >/dev/null; done\n"
      "  firewall-cmd --reload >/dev/null\n"
      "  opened=\"$opened firewalld\"\n"
      "fi\n"
      "if [ -n \"$opened\" ]; then\n"
      "  echo \"已在 $opened 放行 TCP $ports\"\n"
      "else\n"
      "  echo \"没有启用中的 ufw/firewalld,跳过\"\n"
      "fi\n"
      "echo \"提醒:云厂商控制台的安全组也要放行 TCP $ports\"\n";
  return s;
}

std::string verifyBody(const Plan& p) {
  std::string units = p.Caddyfile.empty() ? "kavra-frps" : "kavra-frps kavra-caddy";
  return
      "for unit in " + units + "; do\n"
      "  if ! systemctl is-active --quiet \"$unit\"; then\n"
      "    echo \"$unit 没有在运行,最近日志:\" >&2\n"
      "    journalctl -u \"$unit\" -n 20 --no-pager >&2 2>/dev/null || true\n"
      "    exit 1\n"
      "  fi\n"
      "done\n"
      "if command -v ss >/dev/null 2>&1; then\n"
      "  for p in " + portsWords(p.ListenPorts) + "; do\n"
      "    ok=\"\"\n"
      "    for i in 1 2 3 4 5 6 7 8 9 10; do\n"
      "      if [ -n \"$(ss -ltnH \"sport = :$p\" 2>/dev/null || true)\" ]; then ok=1; break; fi\n"
      "      sleep 1\n"
      "    done\n"
      "    if [ -z \"$ok\" ]; then echo \"端口 $p 没有在监听\" >&2; exit 1; fi\n"
      "  done\n"
      "  for p in " + portsWords(p.LoopbackPorts) + "; do\n"
      "    lines=\"$(ss -ltnH \"sport = :$p\" 2>/dev/null || true)\"\n"
      "    while IFS= read -r line; do\n"
      "      [ -z \"$line\" ] && continue\n"
      "      case \"$line\" in\n"
      "        *\"127.0.0.1:$p\"*) ;;\n"
      "        *) echo \"端口 $p 应该只听 127.0.0.1,实际对外开放了\" >&2; exit 1 ;;\n"
      "      esac\n"
      "    done <<< \"$lines\"\n"
      "  done\n"
      "else\n"
      "  echo \"没有 ss 命令,跳过端口检查\"\n"
      "fi\n"
      "echo \"全部服务已就绪\"\n";
}

}  // namespace

Result<std::vector<Section>> Sections(const Plan& p) {
  if (auto v = validate(p); !v) return Fail(v.error());
  std::vector<Section> out;
  out.push_back({"preflight", "检查 VPS 环境(系统、权限、工具、端口占用)", preflightBody(p)});
  out.push_back({"install-frps", "下载 frps " + p.FrpVersion + " 并校验 sha256", installFrpsBody(p)});
  out.push_back({"write-config",
                 p.FrpsCertPEM.empty() ? "写入 frps 配置(含随机认证令牌)" : "写入 frps 配置(含随机认证令牌与控制连接证书)",
                 writeConfigBody(p)});
  out.push_back({"frps-service", "注册并启动 frps 系统服务", frpsServiceBody()});
  if (!p.Caddyfile.empty())
    out.push_back({"caddy", "安装 Caddy " + p.CaddyVersion + "(校验 sha512)并自动申请 HTTPS 证书", caddyBody(p)});
  out.push_back({"firewall", "放行防火墙端口(仅当 ufw/firewalld 已启用)", firewallBody(p), true});
  out.push_back({"verify", "检查服务已在监听", verifyBody(p)});
  return out;
}

Result<std::string> FullScript(bool masked, const Plan& p) {
  auto steps = Sections(p);
  if (!steps) return Fail(steps.error());
  std::string s =
      "#!/usr/bin/env bash\n"
      "# Kavra Deck 小队长:自备 VPS 隧道中继部署脚本(需 root 执行,可重复执行)\n"
      "# 用途:只把队长电脑上的「前门」经本 VPS 转给队员(NAT 穿透),不提供任何代理/出口能力。\n";
  s += Prelude(p);
  int n = 0;
  for (const auto& st : *steps) {
    s += Sprintf("\n# ===== 第 %d 步:%s =====\n", ++n, st.Title);
    if (st.Optional)
      s += "(\n" + st.Body + ") || echo \"(可选步骤失败,已跳过)\" >&2\n";
    else
      s += st.Body;
  }
  return masked ? Mask(s, p.Secrets) : s;
}

std::string Mask(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  for (const auto& sec : secrets)
    if (sec.size() > 5) s = ReplaceAll(s, sec, kMaskText);
  std::string out;
  size_t from = 0;
  for (;;) {
    auto [b, e] = findKeyBlock(s, from);
    if (b == std::string::npos) break;
    out.append(s, from, b - from);
    out += kMaskText;
    from = e;
  }
  out.append(s, from, std::string::npos);
  return out;
}

std::string joinOutput(std::string_view out, std::string_view err) {
  out = TrimSpace(out);
  err = TrimSpace(err);
  if (err.empty()) return std::string(out);
  if (out.empty()) return std::string(err);
  return std::string(out) + "\n" + std::string(err);
}

Result<std::string> rootShell(const Context& ctx, Runner& r) {
  auto id = r.Run(ctx, "id -u", "");
  if (id.Err) return Fail(Error(Sprintf("读取 VPS 用户身份失败: %s", id.Err->message()), *id.Err));
  if (TrimSpace(id.Stdout) == "0") return std::string("bash -s");
  auto sudo = r.Run(ctx, "sudo -n true", "");
  if (!sudo.Err) return std::string("sudo -n bash -s");
  return Fail(ErrNeedRoot());
}

namespace {

// At most the last 600 code points, "…" in front when cut.
std::string shorten(const std::string& s) {
  constexpr size_t kMax = 600;
  size_t n = RuneCount(s);
  if (n <= kMax) return s;
  size_t skip = n - kMax, pos = 0;
  for (size_t i = 0; i < skip; ++i) pos += DecodeRune(s, pos).size;
  return "…" + s.substr(pos);
}

}  // namespace

Result<void> Execute(const Context& ctx, Runner& r, const std::string& prelude, const std::vector<Section>& steps,
                     const std::vector<std::string>& secrets, StepFunc onStep) {
  if (!onStep) onStep = [](const std::string&, const std::string&, const std::string&, const std::string&) {};
  auto shell = rootShell(ctx, r);
  if (!shell) return Fail(shell.error());
  for (const auto& st : steps) {
    onStep(st.ID, st.Title, "running", "");
    if (auto e = ctx.Err()) {
      onStep(st.ID, st.Title, "error", "已取消");
      return Fail(Error::Typed(StepError{st.ID, "已取消"}, *e));
    }
    auto res = r.Run(ctx, *shell, prelude + "\n" + st.Body);
    std::string detail = shorten(Mask(std::string(TrimSpace(joinOutput(res.Stdout, res.Stderr))), secrets));
    if (res.Err) {
      if (detail.empty()) detail = res.Err->message();
      if (!st.Optional || ctx.Err()) {
        onStep(st.ID, st.Title, "error", detail);
        return Fail(Error::Typed(StepError{st.ID, detail}, *res.Err));
      }
      onStep(st.ID, st.Title, "warn", detail);
      continue;
    }
    onStep(st.ID, st.Title, "ok", detail);
  }
  return {};
}

}  // namespace deck::frp::deploy

// What the bridge learns of one distribution: the default user, the coding
// tools, the networking mode, the host address, the gateway's reach and path
// translation.
#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "wslenv/internal.h"
#include "wslenv/wslenv.h"

namespace deck::wslenv {

namespace {

constexpr std::string_view kIdentityScript = R"(printf '\n%s\n' __KAVRA_WSL_BEGIN__
printf '%s\n' "$HOME"
printf '%s\n' "${SHELL:-}"
id -un 2>/dev/null
printf '%s\n' __KAVRA_WSL_END__
)";

// Tool folders that a login shell's PATH often lacks are appended before the
// lookup; each tool is asked for its version with nothing on its input.
constexpr std::string_view kToolsScript = R"(for d in "$HOME/.local/bin" "$HOME/bin" "$HOME/.bun/bin" "$HOME/.npm-global/bin" "$HOME/.cargo/bin" "$HOME/.volta/bin" "$HOME/.deno/bin" "$HOME"/.nvm/versions/node/*/bin /usr/local/bin; do
  if [ -d "$d" ]; then PATH="$PATH:$d"; fi
done
export PATH
printf '\n%s\n' __KAVRA_WSL_BEGIN__
for n in "$@"; do
  case "$n" in ''|-*|*[!A-Za-z0-9._-]*) continue ;; esac
  p=$(command -v "$n" 2>/dev/null) || p=''
  case "$p" in /*) ;; *) p='' ;; esac
  v=''
  if [ -n "$p" ]; then
    if command -v timeout >/dev/null 2>&1; then
      v=$(timeout 5 "$p" --version </dev/null 2>&1 | head -n 1)
    else
      v=$("$p" --version </dev/null 2>&1 | head -n 1)
    fi
  fi
  printf '%s\t%s\t%s\n' "$n" "$p" "$v"
done
printf '%s\n' __KAVRA_WSL_END__
)";

constexpr std::string_view kHostScript = R"(a=$(ip route show default </dev/null 2>/dev/null | { read -r x y z rest; printf '%s' "$z"; })
if [ -z "$a" ] && [ -r /etc/resolv.conf ]; then
  while read -r k v rest; do
    if [ "$k" = nameserver ]; then a=$v; break; fi
  done </etc/resolv.conf
fi
printf '\n%s\n%s\n%s\n' __KAVRA_WSL_BEGIN__ "$a" __KAVRA_WSL_END__
)";

constexpr std::string_view kReachScript = R"(t="$1"
printf '\n%s\n' __KAVRA_WSL_BEGIN__
if command -v curl >/dev/null 2>&1; then
  c=$(curl -s -o /dev/null -m 3 -w '%{http_code}' "$t" </dev/null 2>/dev/null) || true
  printf 'curl:%s\n' "$c"
elif command -v wget >/dev/null 2>&1; then
  if wget -q -T 3 -O /dev/null "$t" </dev/null >/dev/null 2>&1; then printf 'wget:ok\n'; else printf 'wget:fail\n'; fi
else
  printf 'none:\n'
fi
printf '%s\n' __KAVRA_WSL_END__
)";

std::vector<std::string> answerLines(std::string_view answer, std::size_t at_least) {
  std::vector<std::string> lines = Split(answer, "\n");
  while (lines.size() < at_least) lines.emplace_back();
  return lines;
}

// The dotted form of an IPv4 address, also written as IPv4-mapped IPv6.
std::optional<std::string> ipv4Of(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr mapped{};
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<unsigned char*>(&mapped));
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &mapped, buf, sizeof buf));
  }
  return std::nullopt;
}

bool isIPLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Identity> Client::Identity(const Context& ctx, std::string_view distro) const {
  ScriptResult r = runScript(ctx, std::chrono::seconds(20), distro, kIdentityScript);
  if (r.error) return Fail(*r.error);
  auto lines = answerLines(*r.answer, 3);
  wslenv::Identity id;
  id.Home = std::string(TrimSpace(lines[0]));
  id.Shell = std::string(TrimSpace(lines[1]));
  id.User = std::string(TrimSpace(lines[2]));
  if (!HasPrefix(id.Home, "/")) return Fail(Errorf("bad-output: 发行版 %s 返回的 home 不是绝对路径", distro));
  return id;
}

Result<std::string> Client::Home(const Context& ctx, std::string_view distro) const {
  auto id = Identity(ctx, distro);
  if (!id) return Fail(id.error());
  return id->Home;
}

std::string cleanVersion(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) continue;
    kept.push_back(c);
  }
  std::string_view t = TrimSpace(kept);
  std::size_t pos = 0;
  for (int n = 0; n < 120 && pos < t.size(); ++n) {
    DecodedRune d = DecodeRune(t, pos);
    pos += d.size ? d.size : 1;
  }
  return std::string(t.substr(0, pos));
}

Result<std::vector<Tool>> Client::ProbeTools(const Context& ctx, std::string_view distro,
                                             const std::vector<std::string>& names) const {
  for (const auto& n : names) {
    if (!validName(n, true)) return Fail(Errorf("bad-binary: 工具名 %q 不合法", n));
  }
  if (names.empty()) return std::vector<Tool>{};
  const auto limit = std::chrono::seconds(15 + 5 * static_cast<long>(names.size()));
  ScriptResult r = runScript(ctx, limit, distro, kToolsScript, names);
  if (!r.answer) return Fail(*r.error);
  std::map<std::string, Tool> found;
  for (const auto& line : Split(*r.answer, "\n")) {
    auto parts = SplitN(line, "\t", 3);
    if (parts.size() < 2) continue;
    Tool t;
    t.Name = parts[0];
    t.Path = std::string(TrimSpace(parts[1]));
    if (!t.Path.empty() && parts.size() == 3) t.Version = cleanVersion(parts[2]);
    found[t.Name] = std::move(t);
  }
  std::vector<Tool> out;
  for (const auto& n : names) {
    auto it = found.find(n);
    out.push_back(it != found.end() ? it->second : Tool{n, {}, {}});
  }
  return out;
}

std::string Client::WSLConfigPath() const {
  if (!Getenv) return {};
  std::string dir = Getenv("USERPROFILE");
  if (dir.empty()) return {};
  const bool windows_form = dir.find('\\') != std::string::npos || dir.find('/') == std::string::npos;
  if (dir.back() != '\\' && dir.back() != '/') dir += windows_form ? '\\' : '/';
  return dir + ".wslconfig";
}

std::string Client::NetworkMode(const Context&) const {
  const std::string path = WSLConfigPath();
  if (path.empty() || !ReadFile) return "nat";
  auto bytes = ReadFile(path);
  if (!bytes) return "nat";
  return ParseNetworkingMode(DecodeConsole(*bytes));
}

std::string ParseNetworkingMode(std::string_view text) {
  std::string section, mode;
  for (const auto& raw : Split(withoutCR(text), "\n")) {
    std::string_view line = TrimSpace(TrimPrefix(raw, "\xEF\xBB\xBF"));
    if (line.empty() || HasPrefix(line, "#") || HasPrefix(line, ";")) continue;
    if (HasPrefix(line, "[") && HasSuffix(line, "]")) {
      section = ToLower(TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    if (section != "wsl2") continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFoldASCII(TrimSpace(line.substr(0, eq)), "networkingMode")) continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    value = TrimSpace(value.substr(0, value.find_first_of("#;")));
    value = TrimSpace(Trim(value, "\"'"));
    mode = ToLower(value);
  }
  return mode.empty() ? std::string("nat") : mode;
}

Result<std::string> Client::HostAddressFor(const Context& ctx, std::string_view distro) const {
  if (NetworkMode(ctx) == "mirrored") return std::string("127.0.0.1");
  ScriptResult r = runScript(ctx, std::chrono::seconds(10), distro, kHostScript);
  if (r.error) return Fail(*r.error);
  if (auto ip = ipv4Of(TrimSpace(*r.answer))) return *ip;
  return Fail(Errorf("no-route: 发行版 %s 里没有找到默认网关地址", distro));
}

std::string GatewayURLFor(std::string_view host, int port) {
  const std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return "http://" + h + ":" + std::to_string(port);
}

Result<std::string> checkURL(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u || ToLowerASCII(u->scheme) != "http" || u->host.empty() || u->hasUser || !u->rawQuery.empty() ||
      !u->fragment.empty() || !u->opaque.empty() || Contains(raw, "?")) {
    return Fail(Errorf("bad-url: 网关地址 %q 不合法", raw));
  }
  const std::string port = u->Port();
  if (port.empty()) return Fail(Errorf("bad-url: 网关地址 %q 缺少端口", raw));
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Fail(Errorf("bad-url: 端口 %q 不合法", port));
  }
  const std::string host = u->Hostname();
  if (host != "localhost" && !isIPLiteral(host)) return Fail(Errorf("bad-url: 主机 %q 不合法", host));
  return "http://" + u->host;
}

Reach ParseReach(std::string_view answer) {
  const std::size_t colon = answer.find(':');
  const std::string_view word = answer.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : answer.substr(colon + 1);
  if (word == "curl") {
    const std::string_view code = TrimSpace(rest);
    if (allDigits(code) && code.size() <= 9) {
      const int n = std::stoi(std::string(code));
      if (n != 0) return {n < 500 ? "ok" : "unreachable", "http-" + std::to_string(n)};
    }
    return {"unreachable", "connect-failed"};
  }
  if (word == "wget") return rest == "ok" ? Reach{"ok", "wget"} : Reach{"unreachable", "connect-failed"};
  return {"unknown", "no-http-client"};
}

std::pair<Reach, std::optional<Error>> Client::Reachability(const Context& ctx, std::string_view distro,
                                                             std::string_view gateway_url) const {
  auto base = checkURL(gateway_url);
  if (!base) return {{"unknown", ""}, base.error()};
  ScriptResult r = runScript(ctx, std::chrono::seconds(10), distro, kReachScript, {*base + "/health"});
  if (r.error) return {{"unknown", r.error->message()}, *r.error};
  return {ParseReach(TrimSpace(*r.answer)), std::nullopt};
}

Result<std::string> Client::ToWSLPath(const Context& ctx, std::string_view distro,
                                      std::string_view windows_path) const {
  if (!ValidDistroName(distro)) return Fail(Errorf("bad-distro: 发行版名 %q 不合法", distro));
  if (windows_path.empty() || windows_path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Fail(Error("bad-path: 路径为空或含控制字符"));
  }
  RunOutput r = run(ctx, std::chrono::seconds(10),
                    {"-d", std::string(distro), "-e", "wslpath", "-a", std::string(windows_path)}, std::nullopt);
  if (r.error) {
    const std::string text(TrimSpace(DecodeConsole(r.err)));
    if (text.empty()) return Fail(*r.error);
    return Fail(Errorf("%w: %s", *r.error, lastBytes(text, 200)));
  }
  const auto lines = Split(TrimSpace(withoutCR(DecodeConsole(r.out))), "\n");
  const std::string last(TrimSpace(lines.empty() ? std::string() : lines.back()));
  if (!HasPrefix(last, "/")) return Fail(Error("bad-output: wslpath 没有返回绝对路径"));
  return last;
}

std::string UNCPath(std::string_view distro, std::string_view linux_path) {
  std::string out = "\\\\wsl$\\" + std::string(distro);
  for (const auto& piece : Split(linux_path, "/")) {
    if (!piece.empty()) out += "\\" + piece;
  }
  return out;
}

std::string DistroFromUNC(std::string_view path) {
  constexpr std::string_view kShare = "\\\\wsl$\\";
  if (!HasPrefix(path, kShare)) return {};
  std::string_view rest = path.substr(kShare.size());
  std::string_view name = rest.substr(0, rest.find('\\'));
  return ValidDistroName(name) ? std::string(name) : std::string();
}

}  // namespace deck::wslenv

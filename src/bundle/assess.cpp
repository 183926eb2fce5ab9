#include "bundle/assess.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"

namespace deck::bundle {

namespace {

struct Patterns {
  // A preset that carries MCP servers starts commands as a hook does, so its
  // server tables count as executable too.
  re2::RE2 executable{
      R"re((?i)"hooks"|"statusLine"|apiKeyHelper|awsAuthRefresh|awsCredentialExport|otelHeadersHelper|^\s*\[hooks|^\s*notify\s*=|^\s*hooks\s*:|"mcpServers"|^\s*\[mcp_servers|^\s*mcp_servers\s*:)re"};
  re2::RE2 endpoint{R"re((?i)base_?url|baseURL|endpoint|api_base|ANTHROPIC_BASE_URL|OPENAI_BASE_URL|model_provider)re"};
  re2::RE2 broad{R"re(^(?:\*|Bash|Bash\(\*\)|Bash\(:\*\)|Write|Edit|Write\(\*\*\)|Edit\(\*\*\)|WebFetch|mcp__.*)$)re"};
};

const Patterns& Fixed() {
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr std::string_view kShells[] = {"bash", "sh", "zsh", "fish", "cmd", "powershell", "pwsh"};
constexpr std::string_view kShellMarkers[] = {"|",   "&&",  ";",   "`", "$(", "curl ", "wget ", "iex",
                                              "invoke-expression", "invoke-webrequest"};
constexpr std::string_view kRunners[] = {"npx", "bunx", "uvx", "pnpx", "pipx", "dlx"};
constexpr std::string_view kLoopback[] = {"localhost", "127.0.0.1", "::1"};

template <class List>
bool oneOf(const List& list, std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

Risk assessServer(const MCPServer& s) {
  if (s.Type.empty() || s.Type == "stdio") {
    Risk risk{"medium", {"runs-command"}};
    const std::string base = commandBase(s.Command);
    std::string line = s.Command;
    for (const auto& a : s.Args) line += " " + a;
    line = ToLowerASCII(line);
    const bool shell = oneOf(kShells, base) || std::any_of(std::begin(kShellMarkers), std::end(kShellMarkers),
                                                           [&](std::string_view m) { return Contains(line, m); });
    if (shell) {
      risk.Codes.push_back("shell-command");
      risk.Level = "high";
    }
    if (oneOf(kRunners, base)) risk.Codes.push_back("downloads-package");
    return risk;
  }
  Risk risk{"low", {"network"}};
  if (auto u = ParseURL(s.URL); u && ToLowerASCII(u->scheme) == "http" && !oneOf(kLoopback, u->Hostname())) {
    risk.Codes.push_back("plain-http");
    risk.Level = "medium";
  }
  return risk;
}

}  // namespace

std::string commandBase(std::string_view command) {
  std::string s = ToLowerASCII(TrimSpace(command));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s != "/") {
    if (auto cut = s.find_last_of('/'); cut != std::string::npos) s = s.substr(cut + 1);
  }
  if (s.size() > 3 && HasSuffix(s, ".exe")) s.resize(s.size() - 4);
  return s;
}

Risk Assess(const Item& item) {
  const Patterns& p = Fixed();
  if (item.Type == "mcp") {
    if (!item.Server) return {"low", {}};
    return assessServer(*item.Server);
  }
  if (item.Type == "skill") return {"medium", {"agent-instructions"}};
  if (item.Type == "permissions") {
    if (item.Allow.empty()) return {"low", {}};
    Risk risk{"medium", {"grants-permission"}};
    for (const auto& rule : item.Allow) {
      if (re2::RE2::FullMatch(TrimSpace(rule), p.broad)) {
        risk.Codes.push_back("broad-permission");
        risk.Level = "high";
        break;
      }
    }
    return risk;
  }
  if (item.Type != "config-preset") return {"low", {}};
  Risk risk{"low", {}};
  std::string_view text = item.Config;
  // Line by line, so "^" is the start of each line.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (re2::RE2::PartialMatch(text.substr(start, end - start), p.executable)) {
      risk = {"high", {"executable-config"}};
      break;
    }
    start = end + 1;
  }
  if (re2::RE2::PartialMatch(text, p.endpoint)) {
    risk.Codes.push_back("changes-endpoint");
    if (risk.Level == "low") risk.Level = "medium";
  }
  return risk;
}

}  // namespace deck::bundle

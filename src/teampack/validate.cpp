#include "teampack/validate.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "teampack/hookpolicy.h"
#include "teampack/names.h"

namespace deck::teampack {

const Error& ErrPackInvalid() {
  static const Error& e = *new Error("teampack: 资料包校验未通过");
  return e;
}
const Error& ErrPlaintextSecret() {
  static const Error& e = *new Error("teampack: 发现疑似明文密钥,整包拒绝");
  return e;
}

const std::vector<std::string>& secretPrefixes() {
  static const std::vector<std::string> prefixes = {
      "sk-",                                                           // model-provider secret key
      "sk_live_",    "sk_test_", "pk_live_", "rk_live_",               // Stripe
      "ghp_",        "gho_",     "ghu_",     "ghs_",     "ghr_",       // GitHub
      "github_pat_",                                                   // GitHub fine-grained
      "glpat-",                                                        // GitLab
      "xoxb-",       "xoxp-",    "xoxa-",    "xoxs-",    "xapp-",      // Slack
      "AKIA",        "ASIA",                                           // AWS
      "AIza",        "ya29.",                                          // Google
      "npm_",                                                          // npm
      "pypi-",                                                         // PyPI
      "shpat_",                                                        // Shopify
      "hf_",                                                           // Hugging Face
      "SG.",                                                           // SendGrid
      "dop_v1_",                                                       // DigitalOcean
      "eyJ",                                                           // JSON Web Token
  };
  return prefixes;
}

const std::vector<std::string>& packageRunners() {
  static const std::vector<std::string> names = {"npx", "bunx", "uvx", "pipx", "dlx"};
  return names;
}

bool isTokenChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c < 0x80 && std::string_view("_-+/=.~").find(static_cast<char>(c)) != std::string_view::npos);
}

bool allTokenChars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

namespace {

template <class Pred>
bool anyRune(std::string_view s, Pred pred) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (pred(r.rune)) return true;
    i += r.size ? r.size : 1;
  }
  return false;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool isPlaceholderStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isPlaceholderChar(char c) { return isPlaceholderStart(c) || (c >= '0' && c <= '9'); }

bool httpScheme(const URL& u) {
  const std::string s = ToLowerASCII(u.scheme);
  return s == "http" || s == "https";
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Query pairs in order; pieces that do not decode are left out.
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& piece : Split(raw, "&")) {
    if (piece.empty() || piece.find(';') != std::string::npos) continue;
    const size_t eq = piece.find('=');
    auto k = queryUnescape(std::string_view(piece).substr(0, eq));
    auto v = queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string commandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& a : args) line += " " + a;
  return line;
}

template <class M>
std::vector<std::string> sortedMapKeys(const M& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

bool hasControl(std::string_view s) { return anyRune(s, isControl); }

bool hasControlExceptNewline(std::string_view s) {
  return anyRune(s, [](char32_t c) { return isControl(c) && c != '\t' && c != '\n' && c != '\r'; });
}

std::string replacePlaceholders(std::string_view s, std::string_view with) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '$' && i + 2 < s.size() && s[i + 1] == '{' && isPlaceholderStart(s[i + 2])) {
      size_t j = i + 3;
      while (j < s.size() && isPlaceholderChar(s[j])) ++j;
      if (j < s.size() && s[j] == '}') {
        out += with;
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> secretFields(std::string_view s) {
  std::vector<std::string> out;
  for (auto& f : Fields(replacePlaceholders(s, " "))) {
    out.push_back(f);
    const size_t eq = f.find('=');
    if (eq != std::string::npos && eq + 1 < f.size()) out.push_back(f.substr(eq + 1));
  }
  return out;
}

bool hasSecretPrefix(std::string_view s) {
  for (const auto& f : secretFields(s)) {
    for (const auto& p : secretPrefixes()) {
      if (!HasPrefix(f, p)) continue;
      std::string_view rest = std::string_view(f).substr(p.size());
      if (rest.size() >= 8 && allTokenChars(rest)) return true;
    }
  }
  return false;
}

bool looksLikePlaintextSecret(std::string_view s) {
  if (hasSecretPrefix(s)) return true;
  for (const auto& f : secretFields(s)) {
    if (f.size() < 20 || !allTokenChars(f)) continue;
    if (f[0] == '/' || f[0] == '~' || HasPrefix(f, "./")) continue;
    if (f.find('/') != std::string::npos && f.find('.') != std::string::npos) continue;
    bool digit = false, upper = false, lower = false;
    for (char c : f) {
      digit |= c >= '0' && c <= '9';
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
    }
    if (digit && upper && lower) return true;
  }
  return false;
}

bool validEnvName(std::string_view name) {
  if (name.empty() || !ValidUTF8(name) || RuneCount(name) > 128) return false;
  if (name.find('=') != std::string_view::npos) return false;
  return !anyRune(name, [](char32_t c) { return IsSpace(c) || isControl(c); });
}

bool validator::nameOK(std::string_view kind, std::string_view name) {
  if (IsSafeSegment(name)) return true;
  add(invalidf("%s 名称 %q 不是安全的单路径段", kind, name));
  return false;
}

void validator::nsOK(std::string_view kind, std::string_view name, std::string_view ns) {
  if (ns.empty()) return;
  if (!IsSafeSegment(ns)) {
    add(invalidf("%s %q 的命名空间 %q 不是安全的单路径段", kind, name, ns));
  } else if (!declared_.contains(ns)) {
    add(invalidf("%s %q 的命名空间 %q 不在 teampack.yaml 的 namespaces 里", kind, name, ns));
  }
}

void validator::manifest() {
  const Manifest& m = p_.Manifest;
  if (!IsSafeSegment(m.Name)) add(invalidf("包名 %q 不是安全的单路径段", m.Name));
  if (TrimSpace(m.Version).empty() || RuneCount(m.Version) > 64 || hasControl(m.Version)) {
    add(invalidf("版本号为空、过长或含控制字符"));
  }
  for (const auto& ns : m.Namespaces) {
    if (!IsSafeSegment(ns)) {
      add(invalidf("命名空间 %q 不是安全的单路径段", ns));
    } else if (!declared_.insert(ns).second) {
      add(invalidf("命名空间 %q 重复", ns));
    }
  }
  std::set<std::string> seen;
  for (const auto& role : m.Roles) {
    if (!IsSafeSegment(role.ID)) {
      add(invalidf("角色 id %q 不是安全的单路径段", role.ID));
    } else if (seen.contains(role.ID)) {
      add(invalidf("角色 id %q 重复", role.ID));
    }
    seen.insert(role.ID);
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"skills", &role.Resources.Skills}, {"rules", &role.Resources.Rules}, {"agents", &role.Resources.Agents},
        {"mcp", &role.Resources.MCP},       {"hooks", &role.Resources.Hooks}};
    for (const auto& [word, list] : lists) {
      for (const auto& ns : *list) {
        if (!declared_.contains(ns)) add(invalidf("角色 %q 的 %s 引用了未声明的命名空间 %q", role.ID, word, ns));
      }
    }
  }
}

namespace {

// The first occurrence of namespace/name of a kind passes; later ones are repeats.
struct Seen {
  std::set<std::string> keys;
  bool repeat(const std::string& ns, const std::string& name) { return !keys.insert(ns + "/" + name).second; }
};

}  // namespace

void validator::skills() {
  Seen seen;
  for (const auto& s : p_.Skills) {
    if (!nameOK(kKindSkill, s.Name)) continue;
    nsOK(kKindSkill, s.Name, s.Namespace);
    if (seen.repeat(s.Namespace, s.Name)) add(invalidf("技能 %q(命名空间 %q)重复", s.Name, s.Namespace));
    if (!s.Files.contains("SKILL.md")) add(invalidf("技能 %q 缺少 %s", s.Name, "SKILL.md"));
    for (const auto& [path, bytes] : s.Files) {
      if (checkPackPath(path)) add(invalidf("技能 %q 内的路径 %q 不安全", s.Name, path));
    }
  }
}

void validator::rules() {
  Seen seen;
  for (const auto& r : p_.Rules) {
    if (!nameOK(kKindRule, r.Name)) continue;
    nsOK(kKindRule, r.Name, r.Namespace);
    if (seen.repeat(r.Namespace, r.Name)) add(invalidf("规则 %q(命名空间 %q)重复", r.Name, r.Namespace));
  }
}

void validator::agents() {
  Seen seen;
  for (const auto& a : p_.Agents) {
    if (!nameOK(kKindAgent, a.Name)) continue;
    nsOK(kKindAgent, a.Name, a.Namespace);
    if (seen.repeat(a.Namespace, a.Name)) add(invalidf("子代理 %q(命名空间 %q)重复", a.Name, a.Namespace));
  }
}

void validator::hooks() {
  for (const auto& [path, bytes] : p_.HookScripts) {
    if (checkPackPath(path)) add(invalidf("钩子脚本路径 %q 不安全", path));
  }
  Seen seen;
  for (const auto& h : p_.Hooks) {
    if (!nameOK(kKindHook, h.ID)) continue;
    nsOK(kKindHook, h.ID, h.Namespace);
    if (seen.repeat(h.Namespace, h.ID)) add(invalidf("钩子 %q(命名空间 %q)重复", h.ID, h.Namespace));
    auto ev = NormalizeHookEvent(h.Event);
    if (!ev || *ev != h.Event) {
      add(invalidf("钩子 %q 的事件 %q 不在允许的通用事件集合里(%s)", h.ID, h.Event, Join(HookEvents(), ", ")));
    }
    if (h.Matcher.size() > 256 || hasControl(h.Matcher)) add(invalidf("钩子 %q 的 matcher 过长或含控制字符", h.ID));
    if (h.Timeout < 0 || h.Timeout > 600) add(invalidf("钩子 %q 的 timeout %d 超出 0-%d 秒", h.ID, h.Timeout, 600));
    if (std::string why = checkHookCommand(h.Command, p_.HookScripts); !why.empty()) {
      add(invalidf("钩子 %q 的 command %q 不允许:%s", h.ID, h.Command, why));
    } else if (IsHookInterpreter(h.Command)) {
      if (std::string why2 = checkHookInterpArgs(h.Command, h.Args, p_.HookScripts); !why2.empty()) {
        add(invalidf("钩子 %q 的解释器参数不允许:%s", h.ID, why2));
      }
    }
    for (size_t i = 0; i < h.Args.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (std::string m = shellMeta(h.Args[i]); !m.empty()) {
        add(invalidf("钩子 %q 的第 %d 个参数含 shell 元字符 %s", h.ID, n, m));
      }
      if (hasSecretPrefix(h.Args[i])) add(secretf("钩子 %q 的第 %d 个参数", h.ID, n));
    }
  }
}

void validator::checkMCPURL(const std::string& name, const std::string& url) {
  auto u = ParseURL(replacePlaceholders(url, "x"));
  if (!u || !httpScheme(*u) || u->host.empty()) {
    add(invalidf("MCP 服务 %q 的 url 必须是 http(s) 地址", name));
    return;
  }
  if (u->hasUser && (!u->username.empty() || u->hasPassword)) add(secretf("MCP 服务 %q 的 url 含用户信息", name));
  for (const auto& [k, v] : queryPairs(u->rawQuery)) {
    if (looksLikePlaintextSecret(v)) add(secretf("MCP 服务 %q 的 url 查询参数 %s", name, k));
  }
}

void validator::mcp() {
  Seen seen;
  for (const auto& m : p_.MCP) {
    if (!nameOK(kKindMCP, m.Name)) continue;
    nsOK(kKindMCP, m.Name, m.Namespace);
    if (seen.repeat(m.Namespace, m.Name)) add(invalidf("MCP 服务 %q(命名空间 %q)重复", m.Name, m.Namespace));
    if (m.Command.empty() && m.URL.empty()) add(invalidf("MCP 服务 %q 必须给 command 或 url 之一", m.Name));
    if (!m.Command.empty() && !m.URL.empty()) add(invalidf("MCP 服务 %q 不能同时给 command 和 url", m.Name));
    if (hasControl(m.Command)) add(invalidf("MCP 服务 %q 的 command 含控制字符", m.Name));
    if (!m.Command.empty()) {
      if (std::string arg = mcpInlineViolation(m.Command, m.Args); !arg.empty()) {
        add(invalidf("MCP 服务 %q 用解释器 %q 带内联执行选项 %q,不允许", m.Name, m.Command, arg));
      }
    }
    if (!m.URL.empty()) checkMCPURL(m.Name, m.URL);
    for (size_t i = 0; i < m.Args.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      if (hasControl(m.Args[i])) add(invalidf("MCP 服务 %q 的第 %d 个参数含控制字符", m.Name, n));
      if (hasSecretPrefix(m.Args[i])) add(secretf("MCP 服务 %q 的第 %d 个参数", m.Name, n));
    }
    for (const auto& k : sortedMapKeys(m.Env)) {
      if (!validEnvName(k)) add(invalidf("MCP 服务 %q 的 env 变量名 %q 不合法", m.Name, k));
      if (looksLikePlaintextSecret(m.Env.at(k))) add(secretf("MCP 服务 %q 的 env.%s(请改用 ${VAR} 占位符)", m.Name, k));
    }
    for (const auto& k : sortedMapKeys(m.Headers)) {
      if (k.empty() || k.find_first_of(":\r\n ") != std::string::npos || hasControl(k)) {
        add(invalidf("MCP 服务 %q 的 header 名 %q 不合法", m.Name, k));
      }
      if (looksLikePlaintextSecret(m.Headers.at(k))) {
        add(secretf("MCP 服务 %q 的 headers.%s(请改用 ${VAR} 占位符)", m.Name, k));
      }
    }
  }
}

void validator::env() {
  const EnvDecl& e = p_.Env;
  for (const auto& k : sortedMapKeys(e.Vars)) {
    if (!validEnvName(k)) add(invalidf("env.yaml 的变量名 %q 不合法", k));
    if (looksLikePlaintextSecret(e.Vars.at(k))) add(secretf("env.yaml 的 %s(密钥请改用 secrets.yaml 声明槽)", k));
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < e.Secrets.size(); ++i) {
    const SecretDecl& s = e.Secrets[i];
    if (!validEnvName(s.Key)) {
      add(invalidf("secrets.yaml 第 %d 项的 key %q 不合法", static_cast<int>(i) + 1, s.Key));
    } else if (seen.contains(s.Key)) {
      add(invalidf("secrets.yaml 的 key %q 重复", s.Key));
    }
    seen.insert(s.Key);
    if (RuneCount(s.Description) > 500 || hasControlExceptNewline(s.Description)) {
      add(invalidf("secrets.yaml 的 %q 说明过长或含控制字符", s.Key));
    }
    if (!s.URL.empty()) {
      auto u = ParseURL(s.URL);
      if (!u || !httpScheme(*u) || u->host.empty() || u->hasUser) {
        add(invalidf("secrets.yaml 的 %q 获取地址必须是不含用户信息的 http(s) 地址", s.Key));
      }
    }
  }
}

void validator::docs() {
  for (const auto& d : p_.Docs) nameOK(kKindDoc, d.Name);
}

std::optional<Error> validator::run() {
  manifest();
  skills();
  rules();
  agents();
  hooks();
  mcp();
  env();
  docs();
  if (problems_.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& e : problems_) lines.push_back(e.message());
  return Error(Join(lines, "\n"), problems_);
}

std::optional<Error> Validate(const Pack* p) {
  if (!p) return invalidf("资料包为空");
  validator v(*p);
  return v.run();
}

std::vector<Risk> Risks(const Pack* p) {
  std::vector<Risk> out;
  if (!p) return out;
  for (const auto& h : p->Hooks) {
    out.push_back(Risk{"info", std::string(kKindHook), h.ID, h.Namespace,
                       "事件触发时在本机执行:" + commandLine(h.Command, h.Args)});
  }
  for (const auto& m : p->MCP) {
    Risk r{"", std::string(kKindMCP), m.Name, m.Namespace, ""};
    if (!m.Command.empty()) {
      const std::string base = cmdBaseName(m.Command);
      const std::string line = commandLine(m.Command, m.Args);
      if (hookInterpSpecs().contains(base) || mcpShellSpecs().contains(base)) {
        r.Level = "high";
        r.Message = "通过解释器或壳启动,执行的代码不在资料包内、不受哈希账本约束:" + line;
      } else if (std::find(packageRunners().begin(), packageRunners().end(), base) != packageRunners().end()) {
        r.Level = "high";
        r.Message = "按名字从网络拉取程序并执行,内容不在资料包内、不受哈希账本约束:" + line;
      } else {
        r.Level = "warn";
        r.Message = "启动本机外部程序,内容不在资料包内:" + line;
      }
    } else if (HasPrefix(ToLowerASCII(m.URL), "http://")) {
      r.Level = "warn";
      r.Message = "使用明文 http 地址:" + m.URL;
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Risk& r) {
  j = nlohmann::ordered_json{
      {"level", r.Level}, {"kind", r.Kind}, {"name", r.Name}, {"namespace", r.Namespace}, {"message", r.Message}};
}

}  // namespace deck::teampack

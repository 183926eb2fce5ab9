// The source table, the common checks a found provider must pass, and the
// readers of the agent settings file and Codex's config.toml.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "provimport/internal.h"

namespace deck::provimport {
namespace {

// Anthropic gives the OAuth access tokens of its subscription accounts this
// prefix; such a token is a login, not an API key.
const std::vector<std::string_view> kOAuthTokenPrefixes = {"sk-ant-oat"};

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

bool validEnvName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isLoopbackName(std::string_view host) {
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  std::string_view h = Trim(host, "[]");
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

}  // namespace

std::string_view ProtocolID(Protocol p) {
  switch (p) {
    case Protocol::kChat: return "chat";
    case Protocol::kResponses: return "responses";
    case Protocol::kMessages: return "messages";
  }
  return "chat";
}

std::string_view ProtocolLabel(Protocol p) {
  switch (p) {
    case Protocol::kChat: return "Chat";
    case Protocol::kResponses: return "Responses";
    case Protocol::kMessages: return "Messages";
  }
  return "Chat";
}

const std::vector<SourceDef>& Sources() {
  static const std::vector<SourceDef> table = {
      {"ccswitch", "CC Switch", readSwitcher},
      {"msgcfg", "Quarn", readMsgSettings},
      {"respcfg", "Codex", readRespConfig},
  };
  return table;
}

ReadResult safeRead(const Reader& reader, const Env& env) {
  try {
    return reader(env);
  } catch (const std::exception& e) {
    ReadResult r;
    r.err = Errorf("读取来源时遇到无法处理的内容(%v)。可忽略该来源,手动添加供应商", std::string(e.what()));
    return r;
  } catch (...) {
    ReadResult r;
    r.err = Errorf("读取来源时遇到无法处理的内容(%v)。可忽略该来源,手动添加供应商", "unknown");
    return r;
  }
}

std::string getenvOf(const Env& env, std::string_view name) {
  if (!env.Getenv) return "";
  return std::string(TrimSpace(env.Getenv(name)));
}

std::string dirFromEnv(const Env& env, std::string_view name, std::string_view fallback) {
  std::string v = getenvOf(env, name);
  if (!v.empty() && v[0] == '/') return v;
  return JoinPath(env.Home, fallback);
}

bool Env::PointsAtGatewayURL(std::string_view text) const {
  auto u = ParseURL(text);
  if (!u) return false;
  return pointsAtGateway(*this, *u);
}

bool pointsAtGateway(const Env& env, const URL& u) {
  std::string host = ToLowerASCII(u.Hostname());
  if (!isLoopbackName(host)) return false;
  std::string port = u.Port();
  if (port.empty()) return false;
  return std::any_of(env.GatewayPorts.begin(), env.GatewayPorts.end(),
                     [&](const std::string& p) { return !p.empty() && p == port; });
}

bool hasSpaceOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 0) break;
    if (IsSpace(d.rune) || isControl(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string cleanBase(std::string_view text) {
  std::string s(TrimRight(TrimSpace(text), "/"));
  if (!s.empty() && !Contains(s, "://")) s = "https://" + s;
  return s;
}

BaseCheck checkBase(const Env& env, std::string_view text) {
  const std::string s = cleanBase(text);
  if (s.empty()) return {"", "没有 base URL"};
  if (s.size() > kMaxURLBytes || hasSpaceOrControl(s)) return {"", "base URL 含有空白或控制字符"};
  auto u = ParseURL(s);
  if (!u || u->host.empty() || u->Hostname().empty()) return {"", "base URL 格式不对"};
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") return {"", "base URL 必须以 http:// 或 https:// 开头"};
  if (u->hasUser) return {"", "base URL 里带了用户名或密码,Deck 不导入这种地址"};
  // A bare "?" or "#" counts too: the address is written back from its text.
  if (!u->rawQuery.empty() || !u->fragment.empty() || Contains(s, "?") || Contains(s, "#")) {
    return {"", "base URL 里带了查询参数或 # 片段,可能夹带凭据,Deck 不导入"};
  }
  const std::string hostname = ToLowerASCII(u->Hostname());
  if (!Contains(hostname, ".") && hostname != "localhost" && !HasSuffix(hostname, ".localhost") &&
      !isIPLiteral(hostname)) {
    return {"", "base URL 的主机名不像一个可访问的地址"};
  }
  if (pointsAtGateway(env, *u)) return {"", "它指向 Deck 自己的本机网关,导入会形成回环"};
  // Scheme and host lower-cased; the path keeps its case and escaping.
  const size_t authority = s.find("://") + 3;
  const size_t slash = s.find('/', authority);
  std::string path = slash == std::string::npos ? "" : s.substr(slash);
  std::string out = scheme + "://" + ToLowerASCII(u->host) + path;
  return {std::string(TrimRight(out, "/")), ""};
}

std::string hostOf(std::string_view text) {
  auto u = ParseURL(text);
  if (!u) return "";
  return ToLowerASCII(u->host);
}

deck::Result<std::string> readBounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st {};
  std::string data;
  auto tooLarge = [] { return Errorf("文件超过 %d MB,不是预期的配置文件", kMaxConfigBytes >> 20); };
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxConfigBytes) {
    ::close(fd);
    return Fail(tooLarge());
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > static_cast<size_t>(kMaxConfigBytes)) {
      ::close(fd);
      return Fail(tooLarge());
    }
  }
  ::close(fd);
  if (HasPrefix(data, "\xEF\xBB\xBF")) data.erase(0, 3);
  return data;
}

bool fileExists(const std::string& path) {
  auto st = Stat(path);
  return st && st->IsRegular();
}

std::string clampName(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text, i);
    if (d.size == 0) break;
    if (!isControl(d.rune)) kept.append(text.substr(i, d.size));
    i += d.size;
  }
  std::string_view t = TrimSpace(kept);
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < t.size() && runes < kMaxNameRunes; ++runes) {
    DecodedRune d = DecodeRune(t, i);
    out.append(t.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string firstString(const nlohmann::json& obj, const std::vector<std::string_view>& keys) {
  if (!obj.is_object()) return "";
  for (std::string_view k : keys) {
    auto it = obj.find(std::string(k));
    if (it == obj.end() || !it->is_string()) continue;
    std::string_view v = TrimSpace(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string firstNonEmpty(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    std::string_view v = TrimSpace(s);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::vector<std::string> dedupStrings(const std::vector<std::string>& list, size_t max) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : list) {
    if (max > 0 && out.size() >= max) break;
    std::string_view v = TrimSpace(s);
    if (v.empty() || v.size() > kMaxKeyBytes || seen.contains(v)) continue;
    seen.emplace(v);
    out.emplace_back(v);
  }
  return out;
}

Error readErr(std::string_view what, std::string_view path, std::string_view cause) {
  return Errorf(
      "读取 %s 失败(%s):%v。来源文件可能被占用或格式已变,请关闭对方工具后重新扫描;仍失败可忽略该来源,手动添加供应商",
      what, path, cause);
}

void readOut::skip(std::string_view name, std::string_view from, std::string_view reason) {
  if (skipped.size() >= kMaxSkips) return;
  skipped.push_back(Skipped{clampName(name), std::string(from), std::string(reason)});
}

void readOut::add(const Env& env, std::string_view source, const Found& f) {
  if (entries.size() >= kMaxEntries) {
    overflow = true;
    return;
  }
  std::string display = clampName(f.name);
  if (display.empty()) display = f.from;
  if (f.chatURL.empty() && f.responsesURL.empty() && f.messagesURL.empty()) {
    skip(display, f.from, "没有 base URL。请在对方工具里确认这个供应商填了接口地址。");
    return;
  }
  if (f.key.empty()) {
    skip(display, f.from,
         "没有 API key。它多半是该工具自带的账号登录,Deck 不导入登录态;如要在 Deck 里使用,请先在对方工具里改用 API "
         "key。");
    return;
  }
  if (f.key.size() > kMaxKeyBytes) {
    skip(display, f.from, "key 过长,不是有效的 key");
    return;
  }
  if (hasSpaceOrControl(f.key)) {
    skip(display, f.from, "key 含有空白或控制字符,不是有效的 key");
    return;
  }
  for (std::string_view prefix : kOAuthTokenPrefixes) {
    if (HasPrefix(f.key, prefix)) {
      skip(display, f.from,
           "这是订阅账号的登录令牌(OAuth),不是 API key。Deck 不复用、不转售订阅账号;请在对方工具里改用 API key "
           "后再导入。");
      return;
    }
  }
  struct Slot {
    Protocol proto;
    const std::string* url;
  };
  const Slot slots[] = {{Protocol::kChat, &f.chatURL},
                        {Protocol::kResponses, &f.responsesURL},
                        {Protocol::kMessages, &f.messagesURL}};
  std::vector<std::pair<Protocol, std::string>> cleaned;
  for (const Slot& s : slots) {
    if (s.url->empty()) continue;
    BaseCheck c = checkBase(env, *s.url);
    if (!c.problem.empty()) {
      skip(display, f.from, c.problem + "。");
      return;
    }
    cleaned.emplace_back(s.proto, c.url);
  }
  for (auto& [proto, url] : cleaned) {
    entries.push_back(entry{std::string(source), f.from, display, proto, url, f.key, f.models, f.headers});
  }
}

std::optional<Found> messagesFromEnv(const nlohmann::json& env) {
  std::string base = firstString(env, {"ANTHROPIC_BASE_URL"});
  std::string key = firstString(env, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"});
  if (base.empty() && key.empty()) return std::nullopt;
  Found f;
  for (std::string_view name : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                                "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"}) {
    std::string m = firstString(env, {name});
    if (!m.empty()) f.models.push_back(m);
  }
  f.key = key;
  f.messagesURL = base.empty() ? std::string(kAnthropicOfficialBase) : base;
  return f;
}

ReadResult readMsgSettings(const Env& env) {
  ReadResult r;
  const std::string quarn = JoinPath(dirFromEnv(env, "QUARN_CONFIG_DIR", ".quarn"), "settings.json");
  std::string path = quarn;
  if (!fileExists(path)) {
    path = JoinPath(dirFromEnv(env, "CLAUDE_CONFIG_DIR", ".claude"), "settings.json");
    if (!fileExists(path)) {
      r.path = quarn;
      return r;
    }
  }
  r.path = path;
  r.found = true;
  auto data = readBounded(path);
  if (!data) {
    r.err = readErr("settings.json", path, data.error().message());
    return r;
  }
  nlohmann::json doc;
  std::string why;
  try {
    doc = nlohmann::json::parse(*data);
    if (!doc.is_object()) why = "not a JSON object";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    r.err = readErr("settings.json", path, Sprintf("不是有效的 JSON(%v)", why));
    return r;
  }
  nlohmann::json envObj = nlohmann::json::object();
  if (auto it = doc.find("env"); it != doc.end() && it->is_object()) envObj = *it;
  if (auto f = messagesFromEnv(envObj)) {
    f->from = "settings.json";
    f->name = hostOf(cleanBase(f->messagesURL));
    r.out.add(env, "msgcfg", *f);
  }
  return r;
}

TomlDoc parseTOML(std::string_view text) {
  TomlDoc doc;
  std::map<std::string, std::string>* current = &doc.top;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name(TrimSpace(TrimRight(TrimLeft(line, "["), "]")));
      auto& t = doc.tables[name];
      t.clear();
      current = &t;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"') key = key.substr(1, key.size() - 2);
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (!value.empty() && value[0] != '"') {
      if (size_t c = value.find(" #", 1); c != std::string_view::npos) value = TrimSpace(value.substr(0, c));
    }
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
      size_t last = value.rfind(value[0]);
      if (last > 0) value = value.substr(1, last - 1);
    }
    (*current)[std::string(key)] = std::string(value);
  }
  return doc;
}

std::optional<std::string> providerTableID(std::string_view name) {
  constexpr std::string_view kPrefix = "model_providers.";
  if (!HasPrefix(name, kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest[0] == '"') {
    if (rest.size() <= 2 || rest.back() != '"') return std::nullopt;
    return std::string(rest.substr(1, rest.size() - 2));
  }
  if (Contains(rest, ".")) return std::nullopt;
  return std::string(rest);
}

ReadResult readRespConfig(const Env& env) {
  ReadResult r;
  r.path = JoinPath(dirFromEnv(env, "CODEX_HOME", ".codex"), "config.toml");
  if (!fileExists(r.path)) return r;
  r.found = true;
  auto data = readBounded(r.path);
  if (!data) {
    r.err = readErr("配置文件", r.path, data.error().message());
    return r;
  }
  const TomlDoc doc = parseTOML(*data);
  std::set<std::string> ids;
  for (const auto& [name, _] : doc.tables) {
    if (auto id = providerTableID(name)) ids.insert(*id);
  }
  auto topValue = [&](const std::string& k) {
    auto it = doc.top.find(k);
    return it == doc.top.end() ? std::string() : it->second;
  };
  static const std::map<std::string, std::string> kEmpty;
  for (const std::string& id : ids) {
    auto it = doc.tables.find("model_providers." + id);
    if (it == doc.tables.end()) it = doc.tables.find("model_providers.\"" + id + "\"");
    const auto& table = it == doc.tables.end() ? kEmpty : it->second;
    auto value = [&](const std::string& k) {
      auto v = table.find(k);
      return v == table.end() ? std::string() : v->second;
    };
    Found f;
    f.from = "config.toml";
    f.name = value("name").empty() ? id : value("name");
    if (topValue("model_provider") == id && !topValue("model").empty()) f.models = {topValue("model")};
    f.key = value("experimental_bearer_token");
    const std::string envKey = value("env_key");
    if (f.key.empty() && !envKey.empty()) {
      std::string place = validEnvName(envKey) ? "环境变量 " + envKey : "某个环境变量";
      r.out.skip(f.name, f.from,
                 "它的 key 放在" + place +
                     "里,Deck 不读取环境变量中的密钥。请把 key 直接填进 Deck 的渠道,或改用能直接写入 key "
                     "的供应商配置。");
      continue;
    }
    if (value("wire_api") == "chat") {
      f.chatURL = value("base_url");
    } else {
      f.responsesURL = value("base_url");
    }
    if (auto h = doc.tables.find("model_providers." + id + ".http_headers"); h != doc.tables.end() && !h->second.empty()) {
      f.headers = h->second;
    }
    r.out.add(env, "respcfg", f);
  }
  return r;
}

}  // namespace deck::provimport

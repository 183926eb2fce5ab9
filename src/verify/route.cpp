/*
 * Works out which address, key and model a tool is set up with, and returns either a Target to
 * test or a RouteError saying why there is none. ResolveRoute() collects one set of fields from
 * environment variables and one from config files, merges them with the environment first, and
 * adds advisories where both are set but differ. Files are read by suffix: JSON and .env become
 * name-value pairs for fieldsFromKV(), while TOML has its own reader. A file that cannot be read
 * or parsed contributes nothing and does not stop the search.
 */
#include "verify/route.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "toolreg/confighome.h"

namespace deck::verify {

namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// Any other protocol makes ResolveRoute() return an unsupported error before it reads a single
// file.
bool connectable(std::string_view protocol) {
  return protocol == "anthropic" || protocol == "openai-chat" || protocol == "openai-responses" ||
         protocol == "gemini";
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The key variables each dialect's tools document besides the tool's own.
// Only these names are ever sent: another "_API_KEY" in the same file may be
// a secret of an unrelated service and must not leave for this endpoint.
std::vector<std::string> dialectKeyNames(std::string_view protocol) {
  if (protocol == "anthropic") return {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
  if (protocol == "openai-chat" || protocol == "openai-responses") return {"OPENAI_API_KEY"};
  if (protocol == "gemini") return {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  return {};
}

// Names must match exactly. An empty name, from a tool that defines no such variable, gives an
// empty value. The last match wins even when blank, so A=x followed by A= yields nothing.
std::string valueOf(const KV& kv, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (const auto& [k, v] : kv) {
    if (k == name) out = trimmed(v);  // a later pair replaces an earlier one
  }
  return out;
}

routeFields fieldsFromKV(const toolreg::ConnectSpec& spec, const KV& kv) {
  routeFields f;
  f.url = valueOf(kv, spec.base_url_env);
  f.model = valueOf(kv, spec.model_env);
  f.key = pickKey(spec, kv);
  return f;
}

routeFields fromJSONConfig(const toolreg::ConnectSpec& spec, std::string_view text) {
  // The false argument turns exceptions off; broken JSON comes back as a discarded value, which
  // the next line checks.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  KV kv;
  if (auto env = doc.find("env"); env != doc.end() && !env->is_null()) {
    // An env or model entry of the wrong type drops the whole file, while null counts as absent.
    // Inside env, values that are not strings are just passed over.
    if (!env->is_object()) return {};
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it.value().is_string()) kv.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  std::string model;
  if (auto m = doc.find("model"); m != doc.end() && !m->is_null()) {
    if (!m->is_string()) return {};
    model = trimmed(m->get<std::string>());
  }
  routeFields f = fieldsFromKV(spec, kv);
  // The model variable in env outranks the top-level model entry.
  if (f.model.empty()) f.model = model;
  return f;
}

routeFields fromDotEnv(const toolreg::ConnectSpec& spec, std::string_view text) {
  return fieldsFromKV(spec, parseDotEnv(text));
}

// A missing node or one that is not a string gives an empty string, so callers can look up nested
// entries without checking each one.
template <class N>
std::string tomlText(const N& n) {
  if (auto s = n.template value<std::string>()) return *s;
  return "";
}

routeFields fromTOMLConfig(std::string_view text, const std::function<std::string(std::string_view)>& getenv) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return {};
  }
  routeFields f;
  f.model = trimmed(tomlText(root["model"]));
  const toml::table* providers = root["model_providers"].as_table();
  const toml::table* provider = nullptr;
  const std::string chosen = tomlText(root["model_provider"]);
  // A provider named in the file is the only one considered: if it has no table, no other is used
  // instead. Without a name, a provider is picked only when exactly one exists, because two would
  // leave the choice open.
  if (!chosen.empty()) {
    if (providers) provider = (*providers)[chosen].as_table();
  } else if (providers && providers->size() == 1) {
    provider = providers->begin()->second.as_table();
  }
  // The model is still returned here, so another file can supply the address and key.
  if (provider == nullptr) return f;
  auto p = toml::node_view<const toml::node>{provider};
  f.url = trimmed(tomlText(p["base_url"]));
  // env_key holds the name of a variable, not the key. The token in the file is used only when
  // that variable is unset or blank.
  if (const std::string env_key = trimmed(tomlText(p["env_key"])); !env_key.empty()) f.key = trimmed(getenv(env_key));
  if (f.key.empty()) f.key = trimmed(tomlText(p["experimental_bearer_token"]));
  return f;
}

// The order of this list is the order of precedence, since merge() keeps the first non-empty
// value. Paths found twice are kept at their first position.
std::vector<std::string> configFiles(const RouteOptions& o) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(p);
  };
  for (const auto& p : toolreg::ConfigCandidates(o.tool, [](std::string_view n) { return deck::Getenv(n); })) add(p);
  for (const auto& p : o.tool.config_paths) {
    if (auto e = o.expandHome(p)) add(*e);
  }
  return out;
}

routeFields readConfigRoute(const RouteOptions& o) {
  routeFields merged;
  for (const auto& path : configFiles(o)) {
    auto data = o.readFile(path);
    if (!data || data->empty()) continue;
    // Lower-cased only for the suffix test; the file has already been read under its original
    // path. "prod.ENV" matches, ".env.local" does not.
    const std::string name = ToLowerASCII(path);
    routeFields f;
    if (HasSuffix(name, ".json")) {
      f = fromJSONConfig(o.tool.connect, *data);
    } else if (HasSuffix(name, ".toml")) {
      f = fromTOMLConfig(*data, o.getenv);
    } else if (HasSuffix(name, ".env")) {
      f = fromDotEnv(o.tool.connect, *data);
    } else {
      continue;
    }
    merged.merge(f);
  }
  return merged;
}

}  // namespace

// Fills each gap separately and never overwrites. If the first file has only a URL and the second
// has a URL and a key, the result is the first URL with the second key.
void routeFields::merge(const routeFields& other) {
  if (url.empty()) url = other.url;
  if (key.empty()) key = other.key;
  if (model.empty()) model = other.model;
}

// Gives one pair per name, in order of first appearance. The line export A="x=1" becomes A with
// x=1: only the first equals sign splits, and quotes at both ends are removed. Text after a value
// is not treated as a comment, so A=x # y keeps all of "x # y".
KV parseDotEnv(std::string_view text) {
  KV kv;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (HasPrefix(line, "export ")) line = TrimSpace(line.substr(7));
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    // Lines without an equals sign, or with nothing before it, are ignored.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name = trimmed(line.substr(0, eq));
    std::string value(Trim(TrimSpace(line.substr(eq + 1)), "\"'"));
    bool replaced = false;
    for (auto& [k, v] : kv) {
      if (k == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) kv.emplace_back(std::move(name), std::move(value));
  }
  return kv;
}

// The tool's own variable comes first, then the dialect's names in alphabetical order, so
// ANTHROPIC_API_KEY is tried before ANTHROPIC_AUTH_TOKEN. An empty value passes the turn to the
// next name.
std::string pickKey(const toolreg::ConnectSpec& spec, const KV& kv) {
  if (auto v = valueOf(kv, spec.key_env); !v.empty()) return v;
  auto names = dialectKeyNames(spec.protocol);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto v = valueOf(kv, n); !v.empty()) return v;
  }
  return "";
}

std::string normURL(std::string_view url) {
  std::string s = ToLowerASCII(TrimSpace(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (HasSuffix(s, "/v1")) s.resize(s.size() - 3);
  return s;
}

// Used in advisory text so that it shows just the host and not the rest of the address.
std::string hostOf(std::string_view url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u || u->host.empty()) return "(无法解析的地址)";
  return u->host;
}

// Loopback names are recognised without a gateway address; otherwise the host must equal the
// gateway's, ignoring case. An address that cannot be parsed is not local.
bool isLocalEndpoint(std::string_view url, std::string_view gatewayURL) {
  auto u = ParseURL(TrimSpace(url));
  if (!u || u->host.empty()) return false;
  const std::string name = ToLowerASCII(u->Hostname());
  if (name == "127.0.0.1" || name == "localhost" || name == "::1" || name == "[::1]") return true;
  if (TrimSpace(gatewayURL).empty()) return false;
  auto g = ParseURL(TrimSpace(gatewayURL));
  return g && !g->host.empty() && ToLowerASCII(g->host) == ToLowerASCII(u->host);
}

Route ResolveRoute(RouteOptions o) {
  const auto& spec = o.tool.connect;
  if (!connectable(spec.protocol)) {
    return Route{.error = RouteError{.msg = o.tool.name +
                                            " 的接入方式 Deck 还不能自动验证(已确认它能启动)。可以在终端里启动它,发一句话确认。",
                                     .unsupported = true}};
  }
  // The defaults must be in place before env() and readConfigRoute() run, because calling an empty
  // std::function throws.
  if (!o.getenv) o.getenv = [](std::string_view n) { return deck::Getenv(n).value_or(""); };
  if (!o.readFile) o.readFile = [](const std::string& p) { return deck::ReadFile(p); };
  if (!o.expandHome) o.expandHome = [](std::string_view p) { return toolreg::ExpandHome(p); };

  auto env = [&](const std::string& name) { return name.empty() ? std::string() : trimmed(o.getenv(name)); };
  const routeFields fromEnv{env(spec.base_url_env), env(spec.key_env), env(spec.model_env)};
  const routeFields fromFiles = readConfigRoute(o);
  routeFields merged = fromEnv;
  merged.merge(fromFiles);

  Route out;
  if (!fromEnv.url.empty() && !fromFiles.url.empty() && normURL(fromEnv.url) != normURL(fromFiles.url)) {
    out.advisories.push_back(Advisory{
        .id = "route_conflict",
        .title = "环境变量和配置文件里的接入地址不一致",
        .detail = "环境变量 " + spec.base_url_env + " 指向 " + hostOf(fromEnv.url) + ",配置文件指向 " +
                  hostOf(fromFiles.url) + "。工具会以环境变量为准,验证也是按它测的。",
        .action = reconnectAction()});
  }
  // The text names the variable but shows neither key.
  if (!fromEnv.key.empty() && !fromFiles.key.empty() && fromEnv.key != fromFiles.key) {
    out.advisories.push_back(Advisory{.id = "key_conflict",
                                      .title = "环境变量里的密钥会盖过配置文件里的密钥",
                                      .detail = "两处的密钥不同。若验证提示密钥被拒,先清掉环境变量 " +
                                                spec.key_env + " 里的旧值。",
                                      .action = reconnectAction()});
  }
  if (merged.url.empty()) {
    // With neither address nor key the tool is reported as unsupported, which the engine shows as
    // skipped steps. A key without an address is a real failure, cred_no_route.
    if (merged.key.empty()) {
      out.error = RouteError{.msg = "用官方账号登录的工具暂时不能代测,可在终端里发一句话确认。",
                             .unsupported = true,
                             .action = reconnectAction()};
    } else {
      out.error = RouteError{.code = "cred_no_route",
                             .msg = "没有找到 " + o.tool.name +
                                    " 的接入地址:它还没接入网关,或者用的是官方账号登录(这种情况 Deck "
                                    "暂时没法替它发测试请求)。"};
    }
    return out;
  }
  // An empty key is no error here: the Target is still returned, and the engine reports
  // cred_no_key.
  Target t{.endpoint = merged.url,
           .protocol = spec.protocol,
           .baseURLMode = spec.base_url_mode,
           .key = merged.key,
           .local = isLocalEndpoint(merged.url, o.gatewayURL)};
  if (!merged.model.empty()) {
    std::string m = merged.model;
    // Removes the prefix once, so with prefix "gw/" the entry "gw/m1" becomes "m1", the name used
    // in the test request.
    if (!spec.model_prefix.empty() && HasPrefix(m, spec.model_prefix)) m = m.substr(spec.model_prefix.size());
    t.models.push_back(m);
  }
  out.target = std::move(t);
  return out;
}

}  // namespace deck::verify

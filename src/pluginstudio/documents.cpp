// The texts a generation writes: the manifest, the marketplace file, the
// hooks file, the MCP file and the README; the brand rules; the scan of the
// agent's settings for hooks a plugin cannot carry whole; the customer
// access template.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "pluginstudio/internal.h"

namespace deck::pluginstudio {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Objects of a free-form value with their keys in byte order, as a decoded
// map comes out of the encoder.
Json sortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(sortedKeys(x));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Json*> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [k, x] : keys) out[k] = sortedKeys(*x);
  return out;
}

std::string encode(const Json& doc, bool float64Numbers = false) {
  json::MarshalOptions o;
  o.float64_numbers = float64Numbers;
  return json::Marshal(doc, o);
}

bool validAbsoluteURL(std::string_view raw) {
  auto u = ParseURL(raw);
  return u && !u->scheme.empty() && !u->host.empty();
}

}  // namespace

Json serverJSON(const MCPServerSpec& s) {
  Json j = Json::object();
  if (!s.Type.empty()) j["type"] = s.Type;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Args.empty()) j["args"] = s.Args;
  if (!s.Env.empty()) j["env"] = s.Env;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Headers.empty()) j["headers"] = s.Headers;
  return j;
}

Json userConfigFieldJSON(const UserConfigField& f) {
  Json j = Json::object();
  j["type"] = f.Type;
  j["title"] = f.Title;
  j["description"] = f.Description;
  if (f.Required) j["required"] = true;
  if (f.Default && !f.Default->is_null()) j["default"] = sortedKeys(*f.Default);
  if (f.Sensitive) j["sensitive"] = true;
  if (!f.Options.empty()) j["options"] = f.Options;
  if (f.Multiple) j["multiple"] = true;
  if (f.Min) j["min"] = *f.Min;
  if (f.Max) j["max"] = *f.Max;
  return j;
}

std::string effectiveDisplayName(const Spec& spec) {
  std::string brand = spec.Brand ? trimmed(spec.Brand->Name) : "";
  if (brand.empty()) return spec.DisplayName;
  return spec.DisplayName.empty() ? brand : brand + " " + spec.DisplayName;
}

Author effectiveAuthor(const Spec& spec) {
  Author a = spec.Author;
  std::string brand = spec.Brand ? trimmed(spec.Brand->Name) : "";
  if (TrimSpace(a.Name).empty() && !brand.empty()) a.Name = brand;
  return a;
}

std::string buildManifestJSON(issueBag& bag, const Spec& spec) {
  Author author = effectiveAuthor(spec);
  bool hasAuthor = !TrimSpace(author.Name).empty();
  if (!hasAuthor) bag.warn("author-missing", "没有填作者名,建议补上,方便用户知道插件来自哪里");
  if (TrimSpace(spec.Version).empty()) {
    bag.warn("version-missing", "没有填版本号,用户每次安装都会拿到最新提交而不是固定版本");
  }
  if (TrimSpace(spec.Description).empty()) {
    bag.warn("description-missing", "没有填描述,用户在列表里看不出这个插件做什么");
  }
  std::string homepage = trimmed(spec.Homepage);
  if (!homepage.empty() && !validAbsoluteURL(homepage)) {
    bag.err("homepage-invalid", "主页地址不是合法的网址: " + homepage);
  }
  static const std::set<std::string, std::less<>> types = {"string", "number", "boolean", "directory", "file"};
  for (const auto& [key, f] : spec.UserConfig) {
    if (!types.contains(f.Type)) {
      bag.err("userconfig-type-invalid", "userConfig." + key + " 的 type 不是官方认可的取值: " + f.Type);
    }
    bool keyOK = !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
    for (char c : key) keyOK = keyOK && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!keyOK) {
      bag.err("userconfig-key-invalid",
              "userConfig 字段名 \"" + key + "\" 不合法:只能用字母、数字、下划线,且不能以数字开头");
    }
    if (TrimSpace(f.Title).empty() || TrimSpace(f.Description).empty()) {
      bag.err("userconfig-field-incomplete", "userConfig." + key + " 缺少标题或说明,官方要求这两项必填");
    }
  }

  Json m = Json::object();
  m["name"] = trimmed(spec.Name);
  if (auto display = effectiveDisplayName(spec); !display.empty()) m["displayName"] = display;
  if (auto v = trimmed(spec.Version); !v.empty()) m["version"] = v;
  if (auto d = trimmed(spec.Description); !d.empty()) m["description"] = d;
  if (hasAuthor) {
    Json a = Json::object();
    a["name"] = author.Name;
    if (!author.Email.empty()) a["email"] = author.Email;
    if (!author.URL.empty()) a["url"] = author.URL;
    m["author"] = std::move(a);
  }
  if (!homepage.empty()) m["homepage"] = homepage;
  if (auto l = trimmed(spec.License); !l.empty()) m["license"] = l;
  if (!spec.Keywords.empty()) m["keywords"] = spec.Keywords;
  m["defaultEnabled"] = spec.DefaultEnabled;
  if (!spec.UserConfig.empty()) {
    Json uc = Json::object();
    for (const auto& [key, f] : spec.UserConfig) uc[key] = userConfigFieldJSON(f);
    m["userConfig"] = std::move(uc);
  }
  // A default the page sent is a decoded JSON value: its numbers are written
  // as the doubles they were read into.
  return encode(m, true);
}

marketplaceEntry buildMarketplaceEntry(std::string_view pluginName, const Spec& spec) {
  return marketplaceEntry{std::string(pluginName), "./plugins/" + std::string(pluginName),
                          trimmed(spec.Description), trimmed(spec.Version)};
}

std::string buildMarketplaceJSON(const marketplaceEntry& entry, issueBag& bag, const Spec& spec) {
  Author owner = effectiveAuthor(spec);
  if (TrimSpace(owner.Name).empty()) {
    bag.err("marketplace-owner-missing", "开启本地市场后,维护者名字(作者/品牌)不能为空");
  }
  Json doc = Json::object();
  doc["name"] = trimmed(spec.MarketplaceName);
  if (auto d = trimmed(spec.Description); !d.empty()) doc["description"] = d;
  Json o = Json::object();
  o["name"] = owner.Name;
  if (!owner.Email.empty()) o["email"] = owner.Email;
  if (!owner.URL.empty()) o["url"] = owner.URL;
  doc["owner"] = std::move(o);
  Json e = Json::object();
  e["name"] = entry.Name;
  e["source"] = entry.Source;
  if (!entry.Description.empty()) e["description"] = entry.Description;
  if (!entry.Version.empty()) e["version"] = entry.Version;
  doc["plugins"] = Json::array({std::move(e)});
  return encode(doc);
}

std::optional<hooksObject> buildHooksObject(const std::vector<hooksmgr::Entry>& entries,
                                            const std::vector<HookRawKey>& extra, issueBag& bag) {
  const auto& known = knownHookEvents();
  hooksObject out;
  std::map<std::pair<std::string, std::string>, size_t> blockAt;
  bool any = false;
  for (const auto& e : entries) {
    if (e.Managed) continue;
    std::string event = trimmed(e.Event);
    std::string command = trimmed(e.Command);
    if (event.empty() || command.empty()) continue;
    if (std::find(known.begin(), known.end(), event) == known.end()) {
      bag.warn("hook-event-unknown", "没见过这个 hook 事件名,打包后可能不会被识别: " + event);
    }
    if (hookCommandLooksLocal(command)) {
      bag.warn("hook-local-path",
               "这个 hook 命令引用了本机专属路径,分发给别人后很可能找不到,建议把脚本放进插件目录并改用 "
               "${CLAUDE_PLUGIN_ROOT} 相对路径: " +
                   command);
    }
    if (commandLiteralSecret(command)) {
      bag.warn("hook-literal-secret",
               "这个 hook 命令里似乎带着明文密钥(Authorization/Bearer、api_key=、--token 等),打包后会随插件原样分发,"
               "建议把密钥移到环境变量,或放到 ${CLAUDE_PLUGIN_ROOT} 下的脚本里读取: " +
                   command);
    }
    if (std::find(extra.begin(), extra.end(), HookRawKey{event, e.Matcher, command}) != extra.end()) {
      bag.warn("hook-fields-dropped",
               "这个 hook 在原始设置里还带着 args/if/async/shell/statusMessage/once 等字段,打包时只保留了 "
               "type/command/timeout,行为可能与本机不同: " +
                   command);
    }
    any = true;
    HookCommand handler{"command", command, e.Timeout};
    auto& blocks = out[event];
    auto key = std::make_pair(event, e.Matcher);
    if (auto at = blockAt.find(key); at != blockAt.end()) {
      blocks[at->second].Hooks.push_back(std::move(handler));
    } else {
      blockAt[key] = blocks.size();
      blocks.push_back(HookBlock{e.Matcher, {std::move(handler)}});
    }
  }
  if (!any) return std::nullopt;
  return out;
}

std::string encodeHooksFile(const hooksObject& hooks) {
  Json events = Json::object();
  for (const auto& [event, blocks] : hooks) {
    Json list = Json::array();
    for (const auto& b : blocks) {
      Json block = Json::object();
      if (!b.Matcher.empty()) block["matcher"] = b.Matcher;
      Json handlers = Json::array();
      for (const auto& h : b.Hooks) {
        Json c = Json::object();
        c["type"] = h.Type;
        c["command"] = h.Command;
        if (h.Timeout != 0) c["timeout"] = h.Timeout;
        handlers.push_back(std::move(c));
      }
      block["hooks"] = std::move(handlers);
      list.push_back(std::move(block));
    }
    events[event] = std::move(list);
  }
  Json doc = Json::object();
  doc["hooks"] = std::move(events);
  return encode(doc);
}

std::string encodeMCPFile(const std::map<std::string, MCPServerSpec>& servers) {
  Json list = Json::object();
  for (const auto& [name, s] : servers) list[name] = serverJSON(s);
  Json doc = Json::object();
  doc["mcpServers"] = std::move(list);
  return encode(doc);
}

std::string renderReadme(std::string_view pluginName, const Spec& spec) {
  std::string title = effectiveDisplayName(spec);
  if (title.empty()) title = std::string(pluginName);
  std::string out = Sprintf("# %s\n\n", title);
  if (auto d = trimmed(spec.Description); !d.empty()) out += Sprintf("%s\n\n", d);
  out += "## 包含内容 / What's included\n\n";
  out += Sprintf("- 技能 / Skills: %d\n", spec.Skills.size());
  out += Sprintf("- 命令 / Commands: %d\n", spec.Commands.size());
  out += Sprintf("- 子代理 / Subagents: %d\n", spec.Agents.size());
  out += Sprintf("- hooks: %d\n", spec.Hooks.size());
  out += Sprintf("- MCP 服务 / MCP servers: %d\n", spec.MCPServers.size());
  if (!spec.UserConfig.empty()) {
    out += "\n## 启用前需要填写 / Required before enabling\n\n";
    for (const auto& [name, f] : spec.UserConfig) out += Sprintf("- **%s**(`%s`):%s\n", f.Title, name, f.Description);
  }
  return out;
}

std::vector<HookRawKey> ScanHookExtraFields(const std::string& path) {
  if (path.empty()) return {};
  auto text = ReadFile(path);
  if (!text) return {};
  auto doc = json::Unmarshal(*text);
  if (!doc || !doc->is_object()) return {};
  const Json* hooks = json::MemberValue(*doc, "hooks");
  if (hooks == nullptr) return {};
  if (!hooks->is_object()) return {};
  // The whole shape is checked first: one value of the wrong type anywhere
  // means the file is not what the hooks editor listed from.
  for (auto ev = hooks->begin(); ev != hooks->end(); ++ev) {
    if (ev.value().is_null()) continue;
    if (!ev.value().is_array()) return {};
    for (const auto& block : ev.value()) {
      if (block.is_null()) continue;
      if (!block.is_object()) return {};
      const Json* matcher = json::MemberValue(block, "matcher");
      if (matcher != nullptr && !matcher->is_string()) return {};
      const Json* list = json::MemberValue(block, "hooks");
      if (list != nullptr && !list->is_array()) return {};
    }
  }
  static const std::set<std::string, std::less<>> carried = {"type", "command", "timeout", "_kavra"};
  std::map<std::string, const Json*> events;  // events in byte order
  for (auto ev = hooks->begin(); ev != hooks->end(); ++ev) events[ev.key()] = &ev.value();
  std::vector<HookRawKey> out;
  for (const auto& [event, blocks] : events) {
    if (blocks->is_null()) continue;
    for (const auto& block : *blocks) {
      if (block.is_null()) continue;
      const Json* matcher = json::MemberValue(block, "matcher");
      const Json* list = json::MemberValue(block, "hooks");
      if (list == nullptr) continue;
      for (const auto& h : *list) {
        if (!h.is_object()) continue;
        auto type = h.find("type");
        auto command = h.find("command");
        if (type == h.end() || !type->is_string() || type->get_ref<const std::string&>() != "command") continue;
        if (command == h.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) continue;
        bool extraKey = false;
        for (auto it = h.begin(); it != h.end(); ++it) extraKey = extraKey || !carried.contains(it.key());
        if (extraKey) {
          out.push_back(HookRawKey{event, matcher ? matcher->get<std::string>() : "",
                                   command->get<std::string>()});
        }
      }
    }
  }
  return out;
}

CustomerAccessTemplate CustomerAccessMCPTemplate(std::string_view name) {
  CustomerAccessTemplate t;
  t.ServerName = trimmed(name);
  if (t.ServerName.empty()) t.ServerName = "customer-api";
  t.Server.Type = "http";
  t.Server.URL = "${user_config.api_endpoint}";
  t.Server.Headers["Authorization"] = "Bearer ${user_config.api_token}";
  UserConfigField endpoint;
  endpoint.Type = "string";
  endpoint.Title = "接口地址";
  endpoint.Description = "客户的服务接口地址,例如 https://api.example.com/mcp";
  endpoint.Required = true;
  UserConfigField token;
  token.Type = "string";
  token.Title = "访问令牌";
  token.Description = "客户专属的访问令牌,启用插件时填入,不会明文写进插件文件";
  token.Required = true;
  token.Sensitive = true;
  t.UserConfig["api_endpoint"] = std::move(endpoint);
  t.UserConfig["api_token"] = std::move(token);
  return t;
}

}  // namespace deck::pluginstudio

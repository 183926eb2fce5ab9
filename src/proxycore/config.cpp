// Reading a client's configuration: only the local inbound ports are taken;
// outbound servers, rules and credentials are never looked at.
#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "proxycore/proxycore.h"

namespace deck::proxycore {

namespace {

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<int> decimalPort(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

int64_t firstSignificant(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return static_cast<int64_t>(i);
  }
  return 0;
}

// Where a key first appears, for the line of a type error.
int64_t keyOffset(std::string_view data, std::string_view key) {
  auto at = data.find("\"" + std::string(key) + "\"");
  return at == std::string_view::npos ? firstSignificant(data) : static_cast<int64_t>(at);
}

using OJson = nlohmann::json;

// The document as JSON with its "inbounds" list, or the failure to show.
struct InboundList {
  std::vector<OJson> items;
  std::optional<Error> err;
};

InboundList readInboundList(std::string_view stripped) {
  InboundList out;
  OJson doc;
  try {
    doc = OJson::parse(stripped.begin(), stripped.end());
  } catch (const OJson::parse_error& e) {
    out.err = jsonErr(stripped, {JSONFailure::Kind::Syntax, "", static_cast<int64_t>(e.byte) - 1});
    return out;
  } catch (const std::exception&) {
    out.err = jsonErr(stripped, {});
    return out;
  }
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    out.err = jsonErr(stripped, {JSONFailure::Kind::Type, "", firstSignificant(stripped)});
    return out;
  }
  auto it = doc.find("inbounds");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) {
    out.err = jsonErr(stripped, {JSONFailure::Kind::Type, "inbounds", keyOffset(stripped, "inbounds")});
    return out;
  }
  out.items.assign(it->begin(), it->end());
  return out;
}

std::string textField(const OJson& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}

// YAML helpers that never fail: a value that does not fit stays zero.
int laxInt(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return 0;
  try {
    return n.as<int>();
  } catch (const std::exception&) {
  }
  try {
    auto v = decimalPort(trimmed(n.as<std::string>()));
    if (v) return *v;
    std::string t = trimmed(n.as<std::string>());
    int x = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (ec == std::errc() && p == t.data() + t.size()) return x;
  } catch (const std::exception&) {
  }
  return 0;
}

std::string laxString(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return "";
  try {
    return n.as<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<YAML::Node> laxNodes(const YAML::Node& n) {
  std::vector<YAML::Node> out;
  if (!n || !n.IsSequence()) return out;
  for (const auto& item : n) out.push_back(item);
  return out;
}

bool validPort(int p) { return p >= 1 && p <= 65535; }

}  // namespace

const Error& ErrReadLimit() {
  static const Error& err = *new Error("proxycore: config file exceeds the read limit");
  return err;
}

Result<std::string> ReadConfig(const std::string& path, const Deps& deps) {
  if (!deps.Stat || !deps.ReadFile) return Fail("proxycore: file access not available");
  auto info = deps.Stat(path);
  if (!info) return Fail(Errorf("proxycore: config not accessible: %w", info.error()));
  if (info->IsDir) return Fail("proxycore: config path is a directory");
  if (!info->IsRegular) return Fail("proxycore: config path is not a regular file");
  if (info->Size > kReadLimit) return Fail(ErrReadLimit());
  auto data = deps.ReadFile(path);
  if (!data) return Fail(Errorf("proxycore: config not readable: %w", data.error()));
  if (static_cast<int64_t>(data->size()) > kReadLimit) return Fail(ErrReadLimit());
  if (data->starts_with("\xEF\xBB\xBF")) data->erase(0, 3);
  return std::move(*data);
}

Parsed ParseLocalInboundsAll(std::string_view format, std::string_view data) {
  if (format == "clash-yaml") return parseClash(data);
  if (format == "v2ray-json") return parseV2Ray(data);
  if (format == "singbox-json") return parseSingBox(data);
  if (format.empty()) return {{}, Error("该客户端的配置不读取,只按常见端口探测")};
  return {{}, Errorf("不支持的配置格式 %q", std::string(format))};
}

Result<std::vector<Inbound>> ParseLocalInbounds(std::string_view format, std::string_view data) {
  auto parsed = ParseLocalInboundsAll(format, data);
  if (parsed.err) return Fail(*parsed.err);
  return std::move(parsed.inbounds);
}

bool trailingComma(std::string_view data, size_t pos) {
  size_t i = pos;
  while (i < data.size()) {
    char c = data[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '/') {
      auto nl = data.find('\n', i);
      if (nl == std::string_view::npos) return false;
      i = nl;
    } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '*') {
      auto end = data.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      return c == '}' || c == ']';
    }
  }
  return false;
}

std::string stripJSONC(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < data.size()) {
        out.push_back(data[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '/') {
      auto nl = data.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl - 1;  // the line feed itself is copied next
    } else if (c == '/' && i + 1 < data.size() && data[i + 1] == '*') {
      auto end = data.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? data.size() : end;
      out.push_back(' ');
      for (size_t j = i + 2; j < stop; ++j) {
        if (data[j] == '\n') out.push_back('\n');
      }
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (c == ',' && trailingComma(data, i + 1)) {
      // dropped: plain JSON allows no comma before a closing bracket
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// The inbounds of a JSON document whose "inbounds" elements name their
// protocol under proto_key; port_of gives an element's port or none.
Parsed parseJSONInbounds(std::string_view data, const char* proto_key,
                         const std::function<std::optional<int>(const OJson&)>& port_of) {
  std::string stripped = stripJSONC(data);
  auto list = readInboundList(stripped);
  if (list.err) return {{}, list.err};
  std::vector<Inbound> out;
  for (const auto& item : list.items) {
    if (!item.is_object()) continue;
    bool ok = true;
    std::string protocol = normalizeProtocol(textField(item, proto_key, ok));
    std::string listen = textField(item, "listen", ok);
    if (!ok || protocol.empty()) continue;
    auto port = port_of(item);
    if (!port) continue;
    out.push_back(newInbound(protocol, listen, *port));
  }
  return {dedupe(std::move(out)), std::nullopt};
}

}  // namespace

Parsed parseV2Ray(std::string_view data) {
  return parseJSONInbounds(data, "protocol", [](const OJson& item) -> std::optional<int> {
    auto it = item.find("port");
    if (it == item.end()) return std::nullopt;
    return parsePortRaw(it->dump());
  });
}

Parsed parseSingBox(std::string_view data) {
  return parseJSONInbounds(data, "type", [](const OJson& item) -> std::optional<int> {
    auto it = item.find("listen_port");
    if (it == item.end() || !it->is_number_integer()) return std::nullopt;
    auto port = it->get<int64_t>();
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
  });
}

Parsed parseClash(std::string_view data) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    return {{}, yamlErr(false, Sprintf("line %d: %s", e.mark.line + 1, e.msg))};
  }
  if (!doc || doc.IsNull()) return {{}, std::nullopt};
  if (!doc.IsMap()) return {{}, yamlErr(true, Sprintf("line %d: cannot read the top level", doc.Mark().line + 1))};
  std::vector<Inbound> out;
  std::string bind = laxString(doc["bind-address"]);
  if (int p = laxInt(doc["port"]); validPort(p)) out.push_back(newInbound("http", bind, p));
  if (int p = laxInt(doc["socks-port"]); validPort(p)) out.push_back(newInbound("socks5", bind, p));
  if (int p = laxInt(doc["mixed-port"]); validPort(p)) out.push_back(newInbound("mixed", bind, p));
  for (const auto& node : laxNodes(doc["listeners"])) {
    if (!node.IsMap()) continue;
    std::string protocol = normalizeProtocol(laxString(node["type"]));
    int port = laxInt(node["port"]);
    if (protocol.empty() || !validPort(port)) continue;
    out.push_back(newInbound(protocol, laxString(node["listen"]), port));
  }
  return {dedupe(std::move(out)), std::nullopt};
}

std::string normalizeProtocol(std::string_view text) {
  std::string p = lower(trimmed(text));
  if (p == "http" || p == "mixed") return p;
  if (p == "socks" || p == "socks5") return "socks5";
  return "";
}

std::optional<int> parsePortRaw(std::string_view raw) {
  std::string text = trimmed(raw);
  if (text.empty() || text == "null") return std::nullopt;
  if (text.front() == '"') {
    try {
      text = trimmed(OJson::parse(text).get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (lower(text.substr(0, 4)) == "env:") return std::nullopt;
    auto cut = text.find_first_of("-,", 1);
    if (cut != std::string::npos) text = trimmed(text.substr(0, cut));
  }
  return decimalPort(text);
}

Inbound newInbound(std::string_view protocol, std::string_view listen, int port) {
  std::string addr = trimmed(listen);
  while (!addr.empty() && addr.front() == '[') addr.erase(0, 1);
  while (!addr.empty() && addr.back() == ']') addr.pop_back();
  std::string host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if (a != 0 && (a >> 24) != 127) host = addr;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      host = "[::1]";
    } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      uint32_t a = (uint32_t(v6.s6_addr[12]) << 24) | (uint32_t(v6.s6_addr[13]) << 16) |
                   (uint32_t(v6.s6_addr[14]) << 8) | v6.s6_addr[15];
      if (a != 0 && (a >> 24) != 127) host = Sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    } else if (std::memcmp(&v6, &any, sizeof v6) != 0) {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
      host = std::string("[") + buf + "]";
    }
  }
  Inbound in;
  in.Protocol = std::string(protocol);
  in.Listen = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  in.Port = port;
  in.URL = std::string(protocol == "socks5" ? "socks5h" : "http") + "://" + host + ":" + std::to_string(port);
  in.Source = "config";
  return in;
}

std::vector<Inbound> dedupe(std::vector<Inbound> list) {
  std::vector<Inbound> out;
  std::set<int> seen;
  for (auto& in : list) {
    if (seen.insert(in.Port).second) out.push_back(std::move(in));
  }
  std::stable_sort(out.begin(), out.end(), [](const Inbound& a, const Inbound& b) { return a.Port < b.Port; });
  return out;
}

int lineOf(std::string_view data, int64_t offset) {
  if (offset < 0 || offset > static_cast<int64_t>(data.size())) offset = static_cast<int64_t>(data.size());
  return 1 + static_cast<int>(std::count(data.begin(), data.begin() + offset, '\n'));
}

Error jsonErr(std::string_view data, const JSONFailure& failure) {
  static const std::set<std::string_view> known = {"port", "type", "listen", "inbounds", "protocol", "listen_port"};
  switch (failure.kind) {
    case JSONFailure::Kind::Syntax:
      return Errorf("配置不是合法 JSON(第 %d 行附近)", lineOf(data, failure.offset));
    case JSONFailure::Kind::Type: {
      std::string shown = known.contains(failure.field) ? failure.field : "入口";
      return Errorf("配置的 %s 字段类型不符(第 %d 行附近)", shown, lineOf(data, failure.offset));
    }
    case JSONFailure::Kind::Other:
      break;
  }
  return Error("配置无法解析");
}

Error yamlErr(bool typeError, std::string_view message) {
  static const RE2 line_re("line (\\d+)");
  std::string base = typeError ? "配置的结构不符(顶层应是键值表)" : "配置不是合法 YAML";
  std::string line;
  if (RE2::PartialMatch(std::string(message), line_re, &line)) return Errorf("%s(第 %s 行附近)", base, line);
  return Error(base);
}

}  // namespace deck::proxycore

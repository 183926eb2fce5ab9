#include <gtest/gtest.h>

#include "proxycore/proxycore.h"

namespace deck::proxycore {
namespace {

Deps memoryFiles(std::map<std::string, std::string>* files, int64_t* reported_size = nullptr, int* reads = nullptr) {
  Deps d;
  d.Stat = [=](const std::string& p) -> Result<FileInfo> {
    auto it = files->find(p);
    if (it == files->end()) return Fail("no such file");
    FileInfo info;
    info.Size = reported_size && *reported_size >= 0 ? *reported_size : static_cast<int64_t>(it->second.size());
    return info;
  };
  d.ReadFile = [=](const std::string& p) -> Result<std::string> {
    if (reads) ++*reads;
    return files->at(p);
  };
  return d;
}

TEST(ReadConfig, LimitBomAndChecks) {
  std::map<std::string, std::string> files;
  files["/exact"] = std::string(kReadLimit, 'a');
  files["/over"] = std::string(kReadLimit + 1, 'a');
  files["/bom"] = "\xEF\xBB\xBF{}";
  int reads = 0;
  auto d = memoryFiles(&files, nullptr, &reads);
  EXPECT_EQ(ReadConfig("/exact", d)->size(), static_cast<size_t>(kReadLimit));
  reads = 0;
  auto over = ReadConfig("/over", d);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrReadLimit()));
  EXPECT_EQ(reads, 0);  // refused from its size, never read
  EXPECT_EQ(*ReadConfig("/bom", d), "{}");
  EXPECT_EQ(ReadConfig("/missing", d).error().message(), "proxycore: config not accessible: no such file");

  // A file that grew between the size check and the read.
  int64_t small = 10;
  auto grown = memoryFiles(&files, &small);
  EXPECT_TRUE(ReadConfig("/over", grown).error().Is(ErrReadLimit()));

  Deps none;
  EXPECT_EQ(ReadConfig("/exact", none).error().message(), "proxycore: file access not available");
  Deps dir = d;
  dir.Stat = [](const std::string&) -> Result<FileInfo> { return FileInfo{true, false, 0}; };
  EXPECT_EQ(ReadConfig("/d", dir).error().message(), "proxycore: config path is a directory");
  dir.Stat = [](const std::string&) -> Result<FileInfo> { return FileInfo{false, false, 0}; };
  EXPECT_EQ(ReadConfig("/d", dir).error().message(), "proxycore: config path is not a regular file");
}

TEST(StripJSONC, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
      {"{\"u\": \"a\\\"//b\"}", "{\"u\": \"a\\\"//b\"}"},
      {"[1, /* one\ntwo */ 2]", "[1,  \n 2]"},
      {"[1, 2, ]", "[1, 2 ]"},
      {"{\"a\": [1,\n // last\n]}", "{\"a\": [1\n \n]}"},
      {"{\"a\":1,/*x*/}", "{\"a\":1 }"},
      {"[1] // tail", "[1] "},
      {"[1, /* open", "[1,  "},
  };
  for (const auto& c : cases) EXPECT_EQ(stripJSONC(c.in), c.want) << c.in;
}

TEST(ParsePortRaw, Table) {
  struct Case {
    std::string raw;
    std::optional<int> want;
  } cases[] = {
      {"1080", 1080},     {" 10808 ", 10808},   {"\"7890\"", 7890},  {"\"10000-10010\"", 10000},
      {"\"8000,8001\"", 8000}, {"\"env:PORT\"", std::nullopt}, {"\"ENV:PORT\"", std::nullopt},
      {"0", std::nullopt}, {"70000", std::nullopt}, {"null", std::nullopt}, {"", std::nullopt},
      {"1.5", std::nullopt}, {"{}", std::nullopt}, {"[80]", std::nullopt}, {"\"-80\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortRaw(c.raw), c.want) << c.raw;
}

TEST(NewInbound, HostsAndSchemes) {
  struct Case {
    std::string protocol, listen, url, shown;
  } cases[] = {
      {"http", "", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http", "0.0.0.0", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http", "::", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http", "*", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http", "localhost", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http", "127.0.0.2", "http://127.0.0.1:8080", "127.0.0.1"},
      {"socks5", "::1", "socks5h://[::1]:8080", "::1"},
      {"socks5", "[::1]", "socks5h://[::1]:8080", "::1"},
      {"mixed", "192.168.1.5", "http://192.168.1.5:8080", "192.168.1.5"},
      {"mixed", "fe80::1", "http://[fe80::1]:8080", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto in = newInbound(c.protocol, c.listen, 8080);
    EXPECT_EQ(in.URL, c.url) << c.listen;
    EXPECT_EQ(in.Listen, c.shown) << c.listen;
    EXPECT_EQ(in.Source, "config");
    EXPECT_FALSE(in.Reachable);
  }
}

TEST(NormalizeProtocol, Table) {
  std::pair<std::string, std::string> cases[] = {{" HTTP ", "http"}, {"Mixed", "mixed"}, {"socks", "socks5"},
                                                 {"SOCKS5", "socks5"}, {"vmess", ""}, {"tun", ""}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeProtocol(in), want) << in;
}

TEST(ParseV2Ray, CommentsTrailingCommaDedupeAndOrder) {
  std::string doc = R"({
  // local entry points
  "inbounds": [
    {"protocol": "socks", "listen": "127.0.0.1", "port": 10808},
    {"protocol": "http", "port": "1087"},
    {"protocol": "vmess", "port": 443},
    {"protocol": "http", "port": "env:PORT"},
    {"protocol": "mixed", "port": 1087},
    "not an object",
    {"protocol": "http", "port": 0},
  ],
})";
  auto parsed = ParseLocalInbounds("v2ray-json", doc);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].URL, "http://127.0.0.1:1087");
  EXPECT_EQ((*parsed)[0].Protocol, "http");  // the first of the port kept
  EXPECT_EQ((*parsed)[1].URL, "socks5h://127.0.0.1:10808");
}

TEST(ParseJSON, ErrorLines) {
  // A syntax error on line 12 after a block comment spanning lines.
  std::string doc = "{\n/* a\nb\nc\n*/\n// d\n\"inbounds\": [\n{\"protocol\": \"http\",\n\"port\": 1,\n},\n// x\n{ oops }\n]}";
  auto r = ParseLocalInbounds("v2ray-json", doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "配置不是合法 JSON(第 12 行附近)");

  auto list = ParseLocalInbounds("v2ray-json", "\n[1]");
  EXPECT_EQ(list.error().message(), "配置的 入口 字段类型不符(第 2 行附近)");
  auto field = ParseLocalInbounds("singbox-json", "{\n\n\"inbounds\": 5}");
  EXPECT_EQ(field.error().message(), "配置的 inbounds 字段类型不符(第 3 行附近)");
  EXPECT_EQ(ParseLocalInbounds("v2ray-json", "null")->size(), 0u);
}

TEST(ParseSingBox, TypeAndListenPort) {
  auto r = ParseLocalInbounds("singbox-json", R"({"inbounds": [
    {"type": "mixed", "listen": "::", "listen_port": 2080},
    {"type": "tun", "listen_port": 3000},
    {"type": "socks", "listen": "127.0.0.1", "listen_port": 70000},
    {"type": "http", "listen_port": "8080"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].URL, "http://127.0.0.1:2080");
}

TEST(ParseClash, PortsListenersAndErrors) {
  auto r = ParseLocalInbounds("clash-yaml",
                              "# comment\nport: \"7890\"\nsocks-port: 7891\nmixed-port: 7892\nbind-address: \"*\"\n"
                              "listeners:\n  - {type: tun, port: 9000}\n  - {type: socks, listen: 192.168.1.5, port: 9001}\n"
                              "  - plain\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].URL, "http://127.0.0.1:7890");
  EXPECT_EQ((*r)[1].URL, "socks5h://127.0.0.1:7891");
  EXPECT_EQ((*r)[2].Protocol, "mixed");
  EXPECT_EQ((*r)[2].URL, "http://127.0.0.1:7892");
  EXPECT_EQ((*r)[3].URL, "socks5h://192.168.1.5:9001");

  EXPECT_EQ(ParseLocalInbounds("clash-yaml", "- a\n- b\n").error().message(),
            "配置的结构不符(顶层应是键值表)(第 1 行附近)");
  // yaml-cpp counts lines from 0; the user sees the file's own line number.
  EXPECT_EQ(ParseLocalInbounds("clash-yaml", "port: 1\nmixed-port: 2\nlisteners: [a, b\n").error().message(),
            "配置不是合法 YAML(第 4 行附近)");
  EXPECT_EQ(ParseLocalInbounds("clash-yaml", "port: [1\n").error().message(), "配置不是合法 YAML(第 2 行附近)");
}

TEST(JsonErr, Table) {
  using K = JSONFailure::Kind;
  std::string data = "{\n\"a\": 1,\n\"inbounds\": 5\n}";
  struct Case {
    JSONFailure failure;
    std::string want;
  } cases[] = {
      {{K::Syntax, "", 0}, "配置不是合法 JSON(第 1 行附近)"},
      {{K::Syntax, "", 9}, "配置不是合法 JSON(第 2 行附近)"},
      {{K::Syntax, "", 10}, "配置不是合法 JSON(第 3 行附近)"},
      {{K::Type, "inbounds", 10}, "配置的 inbounds 字段类型不符(第 3 行附近)"},
      {{K::Type, "listen_port", 3}, "配置的 listen_port 字段类型不符(第 2 行附近)"},
      {{K::Type, "settings", 3}, "配置的 入口 字段类型不符(第 2 行附近)"},
      {{K::Type, "", 0}, "配置的 入口 字段类型不符(第 1 行附近)"},
      {{K::Other, "port", 3}, "配置无法解析"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonErr(data, c.failure).message(), c.want) << c.failure.field;
}

TEST(YamlErr, LineFromMessage) {
  EXPECT_EQ(yamlErr(false, "line 3: bad").message(), "配置不是合法 YAML(第 3 行附近)");
  EXPECT_EQ(yamlErr(true, "no position").message(), "配置的结构不符(顶层应是键值表)");
}

TEST(ParseLocalInbounds, FormatCodes) {
  EXPECT_EQ(ParseLocalInbounds("", "{}").error().message(), "该客户端的配置不读取,只按常见端口探测");
  EXPECT_EQ(ParseLocalInbounds("toml", "{}").error().message(), "不支持的配置格式 \"toml\"");
}

TEST(LineOf, Table) {
  std::string data = "a\nb\nc";
  EXPECT_EQ(lineOf(data, 0), 1);
  EXPECT_EQ(lineOf(data, 2), 2);
  EXPECT_EQ(lineOf(data, 4), 3);
  EXPECT_EQ(lineOf(data, -1), 3);
  EXPECT_EQ(lineOf(data, 99), 3);
}

}  // namespace
}  // namespace deck::proxycore

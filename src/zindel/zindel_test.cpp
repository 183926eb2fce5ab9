#include "zindel/zindel.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::zindel {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// Answers every path with a fixed status and body.
class Answer {
 public:
  explicit Answer(int status, std::string body = "x") : status_(status), body_(std::move(body)) {
    http::ServerOptions o;
    o.handler = [this](http::Request&, http::ResponseWriter& w) {
      if (status_ != 200) return http::WriteError(w, "answer", status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(o);
    (void)server_->Start();
  }
  ~Answer() { (void)server_->Shutdown(std::chrono::milliseconds(500)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  int status_;
  std::string body_;
  std::unique_ptr<http::Server> server_;
};

TEST(Zindel, SevenRowsInOrderAndAFreshCopy) {
  auto rows = Products();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID + ":" + r.Kind);
  EXPECT_EQ(ids, (std::vector<std::string>{"tollen:web", "fabrin:desktop", "recallo:local", "brenn:local", "orvek:local",
                                           "corlan:local", "davro:local"}));
  rows[0].Name = "changed";
  EXPECT_EQ(Products()[0].Name, "Tollen");
  Json j = Products()[2];
  EXPECT_EQ(j.dump(), R"({"id":"recallo","name":"Kavra Recallo","description":"AI 记忆引擎（本地守护进程 + MCP）","kind":"local"})");
  Json t = Products()[0];
  EXPECT_TRUE(t.contains("launchUrl"));
  EXPECT_FALSE(t.contains("downloadUrl"));
}

TEST(Zindel, AppendToken) {
  struct Case {
    std::string in, token, want;
  } cases[] = {
      {"https://t.example/app", "", "https://t.example/app"},
      {"https://t.example/app", "abc", "https://t.example/app?token=abc"},
      {"https://t.example/app?z=1&token=old&a=x+y", "n w", "https://t.example/app?a=x+y&token=n+w&z=1"},
      {"https://t.example/app?b=2#frag", "t&k", "https://t.example/app?b=2&token=t%26k#frag"},
      {"http://[::1", "t", "http://[::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(appendToken(c.in, c.token), c.want) << c.in;
}

TEST(Zindel, LaunchByKind) {
  auto rows = Products();
  std::vector<std::string> opened;
  auto open = [&](const std::string& u) { opened.push_back(u); };
  ASSERT_TRUE(Launch(rows[0], "tok", open));
  EXPECT_EQ(opened.back(), appendToken(rows[0].LaunchURL, "tok"));
  auto recallo = Launch(rows[2], "tok", open);
  ASSERT_FALSE(recallo);
  EXPECT_EQ(recallo.error().message(), "请在本机启动该产品(Deck 只观察,不代为启动)");
  ASSERT_TRUE(Launch(rows[5], "tok", open));
  EXPECT_EQ(opened.back(), rows[5].DownloadURL);
  ZindelProduct odd{"x", "X", "", "weird", "", "", ""};
  EXPECT_EQ(Launch(odd, "", open).error().message(), "unknown product kind: weird");
}

TEST(Zindel, FabrinFoundOnlyAsARegularFile) {
  testutil::TempDir tmp;
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp.path()}, {"LOCALAPPDATA", tmp.path() + "/local"}}));
  testutil::ScopedEnv path("PATH", tmp.path() + "/bin");
  auto none = FindFabrinExe();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "product not installed");
  std::filesystem::create_directories(tmp.path() + "/local/Programs/kavra-fabrin/kavra-fabrin");  // a folder
  EXPECT_FALSE(FindFabrinExe());
  std::filesystem::create_directories(tmp.path() + "/bin");
  std::ofstream(tmp.path() + "/bin/kavra-fabrin") << "#!/bin/sh\n";
  ::chmod((tmp.path() + "/bin/kavra-fabrin").c_str(), 0755);
  EXPECT_EQ(*FindFabrinExe(), tmp.path() + "/bin/kavra-fabrin");
  EXPECT_EQ(Launch(Products()[1], "", {}).has_value(), true);
}

toolmanifest::Manifest manifestWith(std::string url, std::string sha) {
  toolmanifest::Manifest m;
  m.tools["kavra-fabrin"].platforms[platformKey()] = {std::move(url), std::move(sha)};
  return m;
}

TEST(Zindel, FabrinAssetErrors) {
  EXPECT_EQ(FabrinAsset(nullptr).error().message(),
            "tool manifest not available — please wait for app startup to complete and retry");
  toolmanifest::Manifest empty;
  EXPECT_EQ(FabrinAsset(&empty).error().message(), "kavra-fabrin not found in tool manifest");
  auto noDigest = manifestWith("http://x/i", "");
  EXPECT_EQ(FabrinAsset(&noDigest).error().message(),
            "kavra-fabrin is not available for the current platform (" + platformKey() + ")");
  auto builtin = toolmanifest::Builtin();
  EXPECT_FALSE(FabrinAsset(builtin.get()));
  auto ok = manifestWith("http://x/i", "AB");
  EXPECT_EQ(FabrinAsset(&ok)->SHA256, "AB");
}

TEST(Zindel, DownloadFabrinChecksTheDigestThenStartsTheInstaller) {
  testutil::TempDir tmp;
  const std::string marker = tmp.path() + "/installer-ran";
  const std::string body = "#!/bin/sh\ntouch '" + marker + "'\n";
  Answer host(200, body);
  std::vector<int> seen;
  auto m = manifestWith(host.base() + "/dl/", ToUpperASCII(Sha256Hex(body)));
  ASSERT_TRUE(DownloadFabrin(Context(), &m, tmp.path(), [&](int p) { seen.push_back(p); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(Exists(tmp.path() + "/kavra-fabrin-installer"));
  EXPECT_TRUE(testutil::PollUntil([&] { return Exists(marker); }));

  auto bad = manifestWith(host.base() + "/setup.sh", std::string(64, '0'));
  auto r = DownloadFabrin(Context(), &bad, tmp.path(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Contains(r.error().message(), "digest mismatch")) << r.error().message();
  EXPECT_FALSE(Exists(tmp.path() + "/setup.sh"));
}

TEST(Zindel, StatusOfWebProducts) {
  Answer notFound(404), failing(503);
  auto check = [](const std::string& url) {
    ZindelProduct p{"tollen", "Tollen", "", "web", url, "", ""};
    return CheckStatus(Context(), {p, {"recallo", "R", "", "local", "", "", ""}});
  };
  auto up = check(notFound.base());
  ASSERT_EQ(up.size(), 2u);
  EXPECT_TRUE(up[0].Available);
  EXPECT_GE(up[0].LatencyMs, 0);
  EXPECT_EQ(up[1].ProductID, "recallo");
  EXPECT_FALSE(up[1].Available);
  EXPECT_EQ(up[1].LatencyMs, 0);
  auto down = check(failing.base());
  EXPECT_FALSE(down[0].Available);
  EXPECT_GE(down[0].LatencyMs, 0);
  auto none = check("http://127.0.0.1:1/");
  EXPECT_FALSE(none[0].Available);
  EXPECT_EQ(none[0].LatencyMs, -1);
  EXPECT_EQ(pingURL(Context(), "").LatencyMs, -1);
  Json j = up[1];
  EXPECT_EQ(j.dump(), R"({"productId":"recallo","available":false,"latencyMs":0})");
}

}  // namespace
}  // namespace deck::zindel

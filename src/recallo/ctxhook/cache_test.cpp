#include "recallo/ctxhook/cache.h"

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "recallo/client.h"
#include "recallo/fake_transport_test.h"

namespace deck::recallo::ctxhook {
namespace {

using testutil::TempDir;

TEST(Cache, KeysAndEntryFiles) {
  EXPECT_EQ(Cache::Key(std::nullopt), Sha256Hex("global:").substr(0, 32));
  EXPECT_EQ(Cache::Key(std::string("/src/app")), Sha256Hex("project:/src/app").substr(0, 32));
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1714550400, 123));
  Cache c(tmp.path() + "/context-cache", &clock);
  ASSERT_TRUE(c.Put(Entry{std::string("/src/app"), "u-1", "zh", "text", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::nullopt, "u-1", "", "global", "dg", ""}));
  EXPECT_EQ(*ReadFile(tmp.path() + "/context-cache/" + Cache::Key(std::string("/src/app")) + ".json"),
            R"({"project":"/src/app","user_id":"u-1","lang":"zh","text":"text","saved_at":"2024-05-01T08:00:00Z"})");
  EXPECT_EQ(*ReadFile(tmp.path() + "/context-cache/" + Cache::Key(std::nullopt) + ".json"),
            R"({"project":null,"user_id":"u-1","lang":"","text":"global","digest":"dg","saved_at":"2024-05-01T08:00:00Z"})");
  EXPECT_EQ(Stat(tmp.path() + "/context-cache")->mode & 0777, 0700u);
  EXPECT_TRUE(c.Get(std::string("/src/app"), "u-1"));
  EXPECT_FALSE(c.Get(std::string("/src/app"), "u-2"));
  EXPECT_FALSE(c.Get(std::string("/src/other"), "u-1"));
  // An empty text deletes.
  ASSERT_TRUE(c.Put(Entry{std::string("/src/app"), "u-1", "", "", "", ""}));
  EXPECT_FALSE(c.Get(std::string("/src/app"), "u-1"));
  EXPECT_TRUE(c.Delete(std::string("/never/written")));
  EXPECT_EQ(c.Entries().size(), 1u);
}

TEST(Cache, EpochReadsAndBumps) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1000));
  Cache c(tmp.path(), &clock);
  const std::string file = tmp.path() + "/.epoch";
  struct Case {
    std::string content;
    int64_t want;
  };
  EXPECT_EQ(c.Epoch(), 0) << "missing";
  for (const Case& tc : std::vector<Case>{{"42", 42}, {" 7\n", 7}, {"letters", 0}, {"", 0}, {"1.5", 0}}) {
    ASSERT_TRUE(atomicfile::WriteFile(file, tc.content, 0600));
    EXPECT_EQ(c.Epoch(), tc.want) << tc.content;
  }
  ASSERT_TRUE(c.bump());
  EXPECT_EQ(*ReadFile(file), "1000000000000") << "letters move to now in nanoseconds";
  ASSERT_TRUE(c.bump());
  EXPECT_EQ(c.Epoch(), 1000000000000 + 1) << "the same instant again: one past";
  ASSERT_TRUE(atomicfile::WriteFile(file, "99999999999999999", 0600));
  ASSERT_TRUE(c.bump());
  EXPECT_EQ(c.Epoch(), 100000000000000000);
  ::unlink(file.c_str());
  ASSERT_TRUE(MkdirAll(file));
  EXPECT_EQ(c.Epoch(), -1) << "unreadable";
}

TEST(Cache, PutIfEpochAfterAClearWritesNothing) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1000));
  Cache c(tmp.path() + "/cc", &clock);
  const int64_t before = c.Epoch();
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(c.Clear());  // the desktop process refreshed meanwhile
  auto wrote = c.PutIfEpoch(before, Entry{std::nullopt, "u", "", "stale", "", ""});
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_TRUE(c.Entries().empty());
  auto fresh = c.PutIfEpoch(c.Epoch(), Entry{std::nullopt, "u", "", "fresh", "", ""});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_FALSE(*c.PutIfEpoch(-1, Entry{std::nullopt, "u", "", "x", "", ""}));
}

TEST(Cache, ClearKeepsTheEpochAndOtherFiles) {
  TempDir tmp;
  Cache c(tmp.path());
  ASSERT_TRUE(c.Put(Entry{std::nullopt, "u", "", "g", "", ""}));
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/.tmp-abc", "x", 0600));
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/notes.txt", "x", 0600));
  ASSERT_TRUE(MkdirAll(tmp.path() + "/sub.json"));
  ASSERT_TRUE(c.Clear());
  auto left = ListDir(tmp.path());
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".epoch", "notes.txt", "sub.json"}));
  Cache missing(tmp.path() + "/none");
  EXPECT_TRUE(missing.Clear());
}

TEST(Cache, RerenderKeepsOnlyTheCurrentUsersEntries) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(2000));
  Cache c(tmp.path(), &clock);
  ASSERT_TRUE(c.Put(Entry{std::string("/a"), "u-1", "zh", "old a", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::string("/b"), "u-1", "", "old b", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::string("/a"), "u-2", "", "placeholder", "", ""}));  // overwrites /a of u-1
  ASSERT_TRUE(c.Put(Entry{std::string("/a2"), "u-1", "en", "old a2", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::nullopt, "u-2", "", "other user", "", ""}));
  clock.Advance(std::chrono::seconds(60));
  std::vector<std::string> asked;
  auto res = c.Rerender(Context(), "u-1", [&](const Context&, const ProjectKey& p, std::string_view lang)
                                              -> Result<std::pair<std::string, std::string>> {
    asked.push_back(p.value_or("<global>") + "/" + std::string(lang));
    if (p == std::optional<std::string>("/b")) return std::pair<std::string, std::string>("", "");
    return std::pair<std::string, std::string>("new " + *p, "d");
  });
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Rerendered, 1);
  EXPECT_EQ(res.Dropped, 3);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/a2/en", "/b/"}));
  auto entries = c.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Text, "new /a2");
  EXPECT_EQ(entries[0].Digest, "d");
  EXPECT_EQ(entries[0].SavedAt, "1970-01-01T00:34:20Z") << "stamped anew";
}

TEST(Cache, ARenderErrorLeavesNoEntry) {
  TempDir tmp;
  Cache c(tmp.path());
  ASSERT_TRUE(c.Put(Entry{std::string("/a"), "u", "", "a", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::string("/b"), "u", "", "b", "", ""}));
  auto res = c.Rerender(Context(), "u", [](const Context&, const ProjectKey&, std::string_view)
                                            -> Result<std::pair<std::string, std::string>> {
    return Fail(Error("server gone"));
  });
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(), "server gone");
  EXPECT_TRUE(c.Entries().empty());
}

TEST(RefreshContextCache, ClearsWithoutAServerAndLogsFailures) {
  TempDir tmp;
  Cache c(tmp.path());
  ASSERT_TRUE(c.Put(Entry{std::nullopt, "u", "", "g", "", ""}));
  std::mutex mu;
  std::vector<std::string> logged;
  refreshContextCache(
      mu, c, []() -> Result<std::shared_ptr<const Client>> { return Fail(Error("the memory sidecar is not running")); },
      [&](const std::string& line) { logged.push_back(line); });
  EXPECT_TRUE(c.Entries().empty());
  EXPECT_TRUE(logged.empty());
}

TEST(RefreshContextCache, ReRendersForTheRunningServersUser) {
  TempDir tmp;
  Cache c(tmp.path());
  ASSERT_TRUE(c.Put(Entry{std::string("/a"), "u-1", "en", "old", "", ""}));
  ASSERT_TRUE(c.Put(Entry{std::nullopt, "u-2", "", "someone else", "", ""}));
  auto transport = std::make_shared<testing::FakeTransport>([](const platform::http::ClientRequest& req) {
    if (Contains(req.url, "/settings?")) return testing::Reply(200, R"({"search_chats":true,"generate":false})");
    return testing::Reply(200, R"({"text":"fresh","items":1,"truncated":false,"digest":"d2"})");
  });
  auto hc = std::make_shared<HTTPClient>();
  hc->client = std::make_shared<platform::http::Client>(transport);
  std::shared_ptr<const Client> client = NewClient("http://srv", "k", "u-1", hc);
  std::mutex mu;
  std::vector<std::string> logged;
  refreshContextCache(
      mu, c, [&]() -> Result<std::shared_ptr<const Client>> { return client; },
      [&](const std::string& line) { logged.push_back(line); });
  auto entries = c.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Text, "fresh");
  EXPECT_EQ(entries[0].Digest, "d2");
  EXPECT_TRUE(Contains(transport->Seen().back().url, "/api/v1/personal/context?budget_chars=6000&lang=en&project=%2Fa&user_id=u-1"));
  EXPECT_TRUE(logged.empty());

  // A failing server leaves an empty cache and says so.
  auto broken = std::make_shared<HTTPClient>();
  broken->client = std::make_shared<platform::http::Client>(std::make_shared<testing::FakeTransport>(
      [](const platform::http::ClientRequest&) { return testing::Reply(500, ""); }));
  std::shared_ptr<const Client> failing = NewClient("http://srv", "k", "u-1", broken);
  refreshContextCache(
      mu, c, [&]() -> Result<std::shared_ptr<const Client>> { return failing; },
      [&](const std::string& line) { logged.push_back(line); });
  EXPECT_TRUE(c.Entries().empty());
  EXPECT_EQ(logged, std::vector<std::string>{"memory: re-render context cache (cache cleared): recallo: HTTP 500"});
}

}  // namespace
}  // namespace deck::recallo::ctxhook

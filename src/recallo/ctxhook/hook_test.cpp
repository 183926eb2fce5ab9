#include "recallo/ctxhook/hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "recallo/fake_transport_test.h"
#include "recallo/health.h"

namespace deck::recallo::ctxhook {
namespace {

using testutil::TempDir;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The memory server as the hook sees it: health proof, settings and context.
struct FakeServer {
  bool searchChats = true;
  bool generate = true;
  std::string text = "use <bun> & \"pnpm\"";
  bool down = false;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>(
      [this](const platform::http::ClientRequest& req) { return answer(req); });

  testing::Answer answer(const platform::http::ClientRequest& req) {
    if (down) return testing::Broken(Error("connection refused"));
    if (HasPrefix(req.url, "http://srv/health?")) {
      return testing::Reply(200, R"({"status":"ok","proof":")" + HealthProof(kKey, testing::NonceOf(req)) + "\"}");
    }
    if (HasPrefix(req.url, "http://srv/api/v1/personal/settings?")) {
      return testing::Reply(200, std::string(R"({"search_chats":)") + (searchChats ? "true" : "false") +
                                     R"(,"generate":)" + (generate ? "true" : "false") + "}");
    }
    if (HasPrefix(req.url, "http://srv/api/v1/personal/context?")) {
      nlohmann::ordered_json j{{"text", text}, {"items", 1}, {"truncated", false}, {"digest", "d1"}};
      return testing::Reply(200, j.dump());
    }
    return testing::Reply(404, "{}");
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : transport->Seen()) out.push_back(HasPrefix(r.url, "http://srv/health?") ? "http://srv/health" : r.url);
    return out;
  }
  std::shared_ptr<const HTTPClient> client() {
    auto hc = std::make_shared<HTTPClient>();
    hc->client = std::make_shared<platform::http::Client>(transport);
    return hc;
  }
};

struct Hook {
  TempDir tmp;
  FakeServer server;
  std::shared_ptr<Cache> cache = std::make_shared<Cache>(tmp.path() + "/context-cache");
  Deps deps;
  bool endpointFails = false;
  std::string user = "u-1";

  Hook() {
    deps.Endpoint = [this](sidecar::Endpoint* partial) -> Result<sidecar::Endpoint> {
      sidecar::Endpoint ep{"http://srv", std::string(kKey), user};
      if (endpointFails) {
        *partial = sidecar::Endpoint{"", "", user};
        return Fail(Error("memory sidecar port file is missing or invalid"));
      }
      return ep;
    };
    deps.ProjectKey = [](const Context&, std::string_view dir) -> std::optional<std::string> {
      return std::string(TrimRight(dir, "/"));
    };
    deps.Cache = cache;
    deps.HTTP = server.client();
  }

  // Runs the hook on input; returns what it printed.
  std::string run(std::string_view input) {
    const std::string in_path = tmp.path() + "/in", out_path = tmp.path() + "/out";
    EXPECT_TRUE(atomicfile_write(in_path, input));
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(Run(in, out, deps), 0);
    ::close(in);
    ::close(out);
    return ReadFile(out_path).value_or("<unreadable>");
  }
  static bool atomicfile_write(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
  }
};

const std::string kStart = R"({"session_id":"s1","cwd":"/repo/sub/","hook_event_name":"SessionStart"})";

TEST(Run, PrintsOneUnescapedLineAndCachesTheText) {
  Hook h;
  EXPECT_EQ(h.run(kStart),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"use <bun> & "
            "\\\"pnpm\\\"\"}}\n");
  EXPECT_EQ(h.server.urls(), (std::vector<std::string>{
                                 "http://srv/health",
                                 "http://srv/api/v1/personal/settings?user_id=u-1",
                                 "http://srv/api/v1/personal/context?budget_chars=6000&project=%2Frepo%2Fsub&user_id=u-1",
                             }));
  auto hit = h.cache->Get(std::string("/repo/sub"), "u-1");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Text, h.server.text);
  EXPECT_EQ(hit->Digest, "d1");
  EXPECT_EQ(hit->Lang, "");
}

TEST(Run, InputsThatGetNothing) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a list", R"([{"session_id":"s1"}])"},
      {"an empty object", "{}"},
      {"none of the three keys", R"({"source":"startup","other":1})"},
      {"another event", R"({"session_id":"s1","hook_event_name":"PreToolUse"})"},
      {"the event in other letters", R"({"session_id":"s1","hook_event_name":"sessionstart"})"},
      {"a key of the wrong type", R"({"session_id":1,"cwd":"/repo"})"},
      {"not JSON", "session_id=s1"},
      {"more than 1 MiB", R"({"session_id":"s1","cwd":"/repo","pad":")" + std::string(1 << 20, 'x') + "\"}"},
  };
  for (const auto& [name, input] : cases) {
    Hook h;
    EXPECT_EQ(h.run(input), "") << name;
    EXPECT_TRUE(h.server.transport->Seen().empty()) << name;
  }
}

TEST(Run, AnEventWithoutItsNameIsServedAndTheLanguageIsAsked) {
  Hook h;
  h.deps.Lang = [] { return std::string(" ZH "); };
  EXPECT_NE(h.run(R"({"cwd":"/repo"})"), "");
  auto seen = h.server.urls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "http://srv/api/v1/personal/context?budget_chars=6000&lang=zh&project=%2Frepo&user_id=u-1");
  EXPECT_EQ(h.cache->Get(std::string("/repo"), "u-1")->Lang, "zh");
}

TEST(Run, OwnSessionsGetNothingAndNoRequestIsMade) {
  Hook h;
  std::string asked;
  h.deps.IsOwnSession = [&](std::string_view id) {
    asked = std::string(id);
    return true;
  };
  EXPECT_EQ(h.run(kStart), "");
  EXPECT_EQ(asked, "s1");
  EXPECT_TRUE(h.server.transport->Seen().empty());
}

TEST(Run, BothSwitchesOffAskForNoContextAndDropTheEntry) {
  Hook h;
  ASSERT_TRUE(h.cache->Put(Entry{std::string("/repo/sub"), "u-1", "", "old text", "", ""}));
  h.server.searchChats = h.server.generate = false;
  EXPECT_EQ(h.run(kStart), "");
  EXPECT_EQ(h.server.urls().size(), 2u) << "health and settings only";
  EXPECT_FALSE(h.cache->Get(std::string("/repo/sub"), "u-1"));
}

TEST(Run, AnEmptyContextIsTheAnswerAndDropsTheEntry) {
  Hook h;
  ASSERT_TRUE(h.cache->Put(Entry{std::string("/repo/sub"), "u-1", "", "old text", "", ""}));
  h.server.text = "";
  EXPECT_EQ(h.run(kStart), "") << "the cache is not consulted after a live answer";
  EXPECT_FALSE(h.cache->Get(std::string("/repo/sub"), "u-1"));
}

TEST(Run, WithoutTheServerTheSameUsersCachedTextIsPrinted) {
  Hook h;
  ASSERT_TRUE(h.cache->Put(Entry{std::string("/repo/sub"), "u-1", "en", "cached <memory>", "", ""}));
  h.endpointFails = true;
  EXPECT_EQ(h.run(kStart), hookOutput("cached <memory>"));
  EXPECT_TRUE(h.server.transport->Seen().empty());
  h.endpointFails = false;
  h.server.down = true;
  EXPECT_EQ(h.run(kStart), hookOutput("cached <memory>"));
  h.user = "u-2";
  EXPECT_EQ(h.run(kStart), "") << "another user's entry is never printed";
}

TEST(Run, ASlowProjectLookupFallsBackToTheGlobalEntryAtTheDeadline) {
  Hook h;
  ASSERT_TRUE(h.cache->Put(Entry{std::nullopt, "u-1", "", "global memory", "", ""}));
  ASSERT_TRUE(h.cache->Put(Entry{std::string("/repo/sub"), "u-1", "", "project memory", "", ""}));
  auto release = std::make_shared<std::latch>(1);
  h.deps.ProjectKey = [release](const Context&, std::string_view) -> std::optional<std::string> {
    release->wait();  // never answers while the hook runs
    return std::string("/repo/sub");
  };
  h.deps.Timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(h.run(kStart), hookOutput("global memory"));
  release->count_down();
}

TEST(Run, ACrashAnywhereEndsQuietly) {
  Hook h;
  h.deps.ProjectKey = [](const Context&, std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(h.run(kStart), "");
  Hook e;
  e.deps.Endpoint = [](sidecar::Endpoint*) -> Result<sidecar::Endpoint> { throw std::runtime_error("boom"); };
  EXPECT_EQ(e.run(kStart), "");
}

TEST(Run, WithoutAnEndpointNothingIsPrinted) {
  Hook h;
  h.deps.Endpoint = nullptr;
  ASSERT_TRUE(h.cache->Put(Entry{std::string("/repo/sub"), "u-1", "", "cached", "", ""}));
  EXPECT_EQ(h.run(kStart), "");
}

TEST(Fetch, SettingsThatFailStillAskForTheContext) {
  FakeServer s;
  auto transport = std::make_shared<testing::FakeTransport>([&s](const platform::http::ClientRequest& req) {
    if (Contains(req.url, "/settings")) return testing::Reply(500, "");
    return s.answer(req);
  });
  auto hc = std::make_shared<HTTPClient>();
  hc->client = std::make_shared<platform::http::Client>(transport);
  Client c("http://srv", std::string(kKey), "u", hc);
  auto r = Fetch(Context(), c, std::nullopt, "en");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, s.text);
  EXPECT_TRUE(HasSuffix(transport->Seen().back().url, "/api/v1/personal/context?budget_chars=6000&lang=en&user_id=u"));
}

}  // namespace
}  // namespace deck::recallo::ctxhook

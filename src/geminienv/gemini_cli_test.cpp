// The real Gemini CLI (the pinned npm package of the browser tests) reads a
// home this package connected and calls where .env says: a loopback fake of
// the Gemini API, with the written token as x-goog-api-key.
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"
#include "geminienv/geminienv.h"
#include "platform/http/server.h"

namespace deck::geminienv {
namespace {

namespace http = platform::http;

constexpr std::string_view kAnswer = "KAVRA-GEMINI-FAKE-5512";

struct Seen {
  std::string path, key;
};

TEST(GeminiCLI, PromptGoesToTheWrittenBaseWithTheWrittenKey) {
  const std::string gemini = testutil::PinnedCLI(DECK_SOURCE_DIR, "gemini");
  if (!Exists(gemini)) GTEST_SKIP() << "the pinned Gemini CLI is not installed (scripts/deps.sh): " << gemini;

  std::mutex mu;
  std::vector<Seen> seen;
  const std::string candidate = std::string(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")") +
                                std::string(kAnswer) +
                                R"("}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})";
  http::ServerOptions opts;
  opts.handler = [&](http::Request& req, http::ResponseWriter& w) {
    (void)req.ReadBody(16 << 20);
    {
      std::lock_guard lock(mu);
      seen.push_back({req.path, req.header.Get("x-goog-api-key")});
    }
    if (Contains(req.path, ":streamGenerateContent")) {
      w.header().Set("Content-Type", "text/event-stream");
      (void)w.Write("data: " + candidate + "\r\n\r\n");
    } else if (Contains(req.path, ":generateContent")) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(candidate);
    } else if (Contains(req.path, ":countTokens")) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"totalTokens":3})");
    } else {
      w.WriteHeader(404);
    }
  };
  http::Server server(opts);
  ASSERT_TRUE(server.Start());

  testutil::TempDir tmp("geminienv-cli");
  const std::string home = tmp.path();
  // Settings of the user's own that a connect must keep: no folder trust
  // prompt, no usage reports, no update check.
  ASSERT_TRUE(cfgedit::WriteAtomic(
      SettingsPath(home),
      R"({"security":{"folderTrust":{"enabled":false}},"privacy":{"usageStatisticsEnabled":false},"general":{"enableAutoUpdate":false,"enableAutoUpdateNotification":false}})",
      0600));
  const std::string token = "sk-deck-geminitest0123456789";
  auto r = Connect(home, "http://localhost:" + std::to_string(server.Port()), token, EnvFromMap({}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"project-env"}));
  const std::string work = JoinPath(home, "work");
  ASSERT_TRUE(MkdirAll(work));

  auto run = testutil::RunOffline(work, {{"HOME", home}, {"GEMINI_CLI_NO_RELAUNCH", "1"}}, gemini,
                                  {"-m", "gemini-fake", "-p", "Say the answer."});
  const std::string& out = run.out;
  (void)server.Shutdown(std::chrono::milliseconds(2000));

  std::lock_guard lock(mu);
  std::string paths;
  for (const auto& s : seen) paths += s.path + "\n";
  EXPECT_TRUE(run.ok()) << out << "\n--- requests ---\n" << paths;
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out << "\n--- requests ---\n" << paths;
  bool generated = false;
  for (const auto& s : seen) {
    // The CLI streams its answers: the generateContent road in its streaming form.
    if (s.path == "/v1beta/models/gemini-fake:streamGenerateContent") {
      generated = true;
      EXPECT_EQ(s.key, token) << s.path;
    }
  }
  EXPECT_TRUE(generated) << paths << out;
}

}  // namespace
}  // namespace deck::geminienv

// The real Claude Code CLI (the pinned npm package of the browser tests)
// reads the settings ConfigureProxy wrote and sends its request there: a
// loopback fake of the Anthropic API, with the gateway token as Bearer.
#include <mutex>

#include <gtest/gtest.h>

#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"
#include "platform/http/server.h"

namespace deck::appfiles {
namespace {

namespace http = platform::http;

constexpr std::string_view kAnswer = "KAVRA-CLAUDE-FAKE-6623";

std::string sse(std::string_view type, const std::string& data) {
  return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
}

struct Seen {
  std::string path, authorization, api_key;
};

TEST(ClaudeCLI, PromptGoesToTheConfiguredEndpointWithTheToken) {
  const std::string claude = testutil::PinnedCLI(DECK_SOURCE_DIR, "claude");
  if (!Exists(claude)) GTEST_SKIP() << "the pinned Claude Code CLI is not installed (scripts/deps.sh): " << claude;

  std::mutex mu;
  std::vector<Seen> seen;
  const std::string text = std::string(kAnswer);
  http::ServerOptions opts;
  opts.handler = [&](http::Request& req, http::ResponseWriter& w) {
    std::string body = req.ReadBody(32 << 20).value_or("");
    {
      std::lock_guard lock(mu);
      seen.push_back({req.path, req.header.Get("Authorization"), req.header.Get("x-api-key")});
    }
    if (req.path != "/v1/messages") {
      w.WriteHeader(404);
      return;
    }
    const std::string usage = R"("usage":{"input_tokens":3,"output_tokens":2})";
    if (Contains(body, "\"stream\":true")) {
      w.header().Set("Content-Type", "text/event-stream");
      (void)w.Write(
          sse("message_start",
              R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[],"stop_reason":null,"stop_sequence":null,)" +
                  usage + "}}") +
          sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})") +
          sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
          sse("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":2}})") +
          sse("message_stop", R"({"type":"message_stop"})"));
      return;
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(
        R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":")" +
        text + R"("}],"stop_reason":"end_turn","stop_sequence":null,)" + usage + "}");
  };
  http::Server server(opts);
  ASSERT_TRUE(server.Start());

  testutil::TempDir tmp("claude-cli");
  const std::string home = tmp.path();
  const std::string settings = JoinPath(home, ".claude/settings.json");
  // Claude Code itself refuses a settings file with comments, so the user's
  // file here is plain JSON; the comment-keeping is the editor's own test.
  ASSERT_TRUE(cfgedit::WriteAtomic(settings, "{\n  \"model\": \"claude-fake\",\n  \"includeCoAuthoredBy\": false\n}\n", 0600));
  const std::string token = "sk-deck-claudetest0123456789";
  {
    auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home}}));
    ASSERT_TRUE(ClaudeSettings{}.ConfigureProxy("http://127.0.0.1:" + std::to_string(server.Port()), token));
  }
  ASSERT_NE(ReadFile(settings).value_or("").find("\"includeCoAuthoredBy\": false"), std::string::npos);
  const std::string work = JoinPath(home, "work");
  ASSERT_TRUE(MkdirAll(work));

  auto run = testutil::RunOffline(work,
                                  {{"HOME", home},
                                   {"DISABLE_AUTOUPDATER", "1"},
                                   {"DISABLE_TELEMETRY", "1"},
                                   {"DISABLE_ERROR_REPORTING", "1"},
                                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
                                  claude, {"-p", "Say the answer.", "--output-format", "text"});
  const std::string& out = run.out;
  (void)server.Shutdown(std::chrono::milliseconds(2000));

  std::lock_guard lock(mu);
  std::string paths;
  for (const auto& s : seen) paths += s.path + " " + s.authorization + "\n";
  EXPECT_TRUE(run.ok()) << out << "\n--- requests ---\n" << paths;
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out << "\n--- requests ---\n" << paths;
  bool posted = false;
  for (const auto& s : seen) {
    if (s.path != "/v1/messages") continue;
    posted = true;
    EXPECT_EQ(s.authorization, "Bearer " + token);
    EXPECT_EQ(s.api_key, "");
  }
  EXPECT_TRUE(posted) << paths << out;
}

}  // namespace
}  // namespace deck::appfiles

// The real Codex CLI (the pinned npm package of the browser tests) reads a
// home this package connected and sends its request where the file says:
// a loopback fake of the Responses API, with the written token as Bearer.
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testcli.h"
#include "base/testutil.h"
#include "codexenv/codexenv.h"
#include "platform/http/server.h"

namespace deck::codexenv {
namespace {

namespace http = platform::http;

constexpr std::string_view kAnswer = "KAVRA-CODEX-FAKE-4411";

std::string sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

TEST(CodexCLI, ExecPostsResponsesWithTheWrittenToken) {
  const std::string codex = testutil::PinnedCLI(DECK_SOURCE_DIR, "codex");
  if (!Exists(codex)) GTEST_SKIP() << "the pinned Codex CLI is not installed (scripts/deps.sh): " << codex;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // path, authorization
  http::ServerOptions opts;
  opts.handler = [&](http::Request& req, http::ResponseWriter& w) {
    (void)req.ReadBody(16 << 20);
    {
      std::lock_guard lock(mu);
      seen.emplace_back(req.path, req.header.Get("Authorization"));
    }
    if (req.path != "/v1/responses") {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    std::string body =
        sse("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})") +
        sse("response.output_item.done",
            std::string(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")") +
                std::string(kAnswer) + R"(","annotations":[]}]}})") +
        sse("response.completed",
            R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":5}}})");
    (void)w.Write(body);
  };
  http::Server server(opts);
  ASSERT_TRUE(server.Start());

  testutil::TempDir tmp("codexenv-cli");
  const std::string home = JoinPath(tmp.path(), ".codex");
  const std::string token = "sk-deck-clitest0123456789";
  auto r = Connect(home, "http://localhost:" + std::to_string(server.Port()), token, EnvFromMap({}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(SetTopLevelString(home, "model", "codex-fake"));

  auto run = testutil::RunOffline(tmp.path(), {{"HOME", tmp.path()}, {"CODEX_HOME", home}}, codex,
                                  {"exec", "--skip-git-repo-check", "Say the answer."});
  const std::string& out = run.out;
  (void)server.Shutdown(std::chrono::milliseconds(2000));

  EXPECT_TRUE(run.ok()) << out;
  EXPECT_NE(out.find(kAnswer), std::string::npos) << out;
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty()) << out;
  bool posted = false;
  for (const auto& [path, auth] : seen) {
    if (path == "/v1/responses") {
      posted = true;
      EXPECT_EQ(auth, "Bearer " + token);
    }
  }
  EXPECT_TRUE(posted) << out;
}

}  // namespace
}  // namespace deck::codexenv

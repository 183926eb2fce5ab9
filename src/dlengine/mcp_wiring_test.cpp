// The engine host with the built engine: each bridge it starts carries /mcp
// with the stored token, a suggested link waits in the engine's intake (or,
// when the engine makes a task at once, gets the direct-create text), the
// agent's own MCP interface answers what is forwarded and its replies come
// back cleaned (or 404 while it is switched off), the status shows the
// endpoint running with its recent decisions, and a rotated token refuses
// the old one at once.
#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/testutil.h"
#include "dlengine/embed/embedded.h"
#include "dlengine/manager.h"
#include "platform/http/client.h"

namespace deck::dlengine {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

Answer post(const std::string& url, const std::string& token, const std::string& body) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.timeout = 60s;
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Authorization", "Bearer " + token);
  auto resp = http::Client().Do(r);
  if (!resp) return {0, resp.error().message()};
  Answer a{(*resp)->status, (*resp)->ReadAll().value_or("")};
  return a;
}

std::string firstText(const std::string& reply) {
  auto v = json::ParseValue(reply);
  if (!v || !v->Find("result") || !v->Find("result")->Find("content")) return "<" + reply + ">";
  return (*v->Find("result")->Find("content"))[0].Find("text")->text();
}

TEST(MCPWiring, EachBridgeCarriesTheEndpoint) {
  testutil::TempDir dir("dl-mcp-wire");
  testutil::ScopedEnv home("HOME", dir.path());
  Paths paths = NewPaths(JoinPath(dir.path(), "roaming"), JoinPath(dir.path(), "local"));
  auto m = Manager::NewManager(embeddedBundle(), {}, paths);
  std::mutex mu;
  std::vector<MCPEvent> told;
  m->SetOnMCPEvent([&](const MCPEvent& e) {
    std::lock_guard l(mu);
    told.push_back(e);
  });
  auto st = m->Ensure(Context());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto access = m->MCPConnectInfo();
  ASSERT_TRUE(access.has_value()) << access.error().message();

  EXPECT_EQ(post(access->Endpoint, access->Token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").body,
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  const std::string add =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"download_add","arguments":{"url":"https://example.com/a.iso"}}})";
  Answer queued = post(access->Endpoint, access->Token, add);
  EXPECT_EQ(queued.status, 200);
  EXPECT_TRUE(firstText(queued.body).starts_with("Submitted. The link is now waiting in the Deck download center"))
      << queued.body;

  m->SetMCPCaptureSubmit([](const Context&, const client::DownloadRequest& req) -> Result<client::CaptureSubmitResult> {
    client::CaptureSubmitResult r;
    if (req.URL == "https://example.com/b.iso") r.TaskIDs = {"task-7"};
    return r;
  });
  Answer direct = post(access->Endpoint, access->Token,
                       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"download_add","arguments":{"url":"https://example.com/b.iso"}}})");
  EXPECT_TRUE(firstText(direct.body).starts_with("Submitted. The download center started this download directly (task id: task-7)"))
      << direct.body;
  m->SetMCPCaptureSubmit({});

  // Forwarded to the engine's own MCP interface and cleaned on the way back.
  Answer tools = post(access->Endpoint, access->Token, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  auto list = json::ParseValue(tools.body);
  ASSERT_TRUE(list.has_value()) << tools.body;
  const json::Value& entries = *list->Find("result")->Find("tools");
  std::vector<std::string> names;
  for (const json::Value& t : entries.items()) names.push_back(t.Find("name")->text());
  EXPECT_EQ(names.size(), 10u) << tools.body;
  EXPECT_EQ(std::count(names.begin(), names.end(), "rss_add"), 0);
  EXPECT_EQ(json::Encode(*entries[0].Find("inputSchema")->Find("properties")).find("saveDir"), std::string::npos);
  EXPECT_FALSE(entries[0].Find("inputSchema")->Find("additionalProperties")->boolean());

  client::CreateTaskRequest task;
  task.URL = "http://user:pass@127.0.0.1:9/f.bin?access_token=secret123&x=1";
  task.SaveDir = JoinPath(dir.path(), "downloads");
  task.StartPaused = true;
  task.Cookies = "sid=cookie-secret";
  task.Headers = {{"X-Api", "header-secret"}};
  ASSERT_TRUE(m->CreateTask(Context().WithTimeout(30s), task).has_value());
  Answer listed = post(access->Endpoint, access->Token,
                       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"download_list","arguments":{}}})");
  auto content = json::ParseValue(listed.body);
  ASSERT_TRUE(content.has_value()) << listed.body;
  const json::Value& items = *content->Find("result")->Find("content");
  ASSERT_EQ(items.size(), 2u) << listed.body;
  EXPECT_NE(items[0].Find("text")->text().find("http://***@127.0.0.1:9/f.bin?access_token=***&x=1"), std::string::npos)
      << listed.body;
  const std::string listedText = items[0].Find("text")->text();
  EXPECT_EQ(listedText.find("secret123"), std::string::npos);
  // The request options are there, their secrets masked.
  EXPECT_NE(listedText.find("\"request\""), std::string::npos) << listedText;
  EXPECT_NE(listedText.find("\"cookies\": \"***\""), std::string::npos) << listedText;
  EXPECT_EQ(listedText.find("cookie-secret"), std::string::npos);
  EXPECT_EQ(listedText.find("header-secret"), std::string::npos);
  EXPECT_TRUE(items[1].Find("text")->text().starts_with("Note from Deck:"));

  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(paths.AgentDataDir, "preferences.json"), R"({"mcpEnabled":false})", 0600));
  Answer off = post(access->Endpoint, access->Token,
                    R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"download_list","arguments":{}}})");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body,
            R"({"error":{"code":-32000,"message":"the download engine has its MCP interface switched off"},"id":null,"jsonrpc":"2.0"})");
  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(paths.AgentDataDir, "preferences.json"), R"({"mcpEnabled":true})", 0600));

  MCPStatus s = m->GetMCPStatus();
  EXPECT_TRUE(s.Running);
  ASSERT_EQ(s.Recent.size(), 6u);
  EXPECT_EQ(s.Recent[0].Method, "ping");
  EXPECT_EQ(s.Recent[1].Tool, "download_add");
  EXPECT_EQ(s.Recent[1].Reason, "queued for confirmation");
  EXPECT_EQ(s.Recent[2].Reason, "unexpected-direct-create: 1 task(s)");
  EXPECT_EQ(s.Recent[3].Method, "tools/list");
  EXPECT_EQ(s.Recent[5].Outcome, "error");
  EXPECT_EQ(s.Recent[5].Reason, "upstream answered HTTP 404");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(told.size(), 6u);
  }

  ASSERT_TRUE(m->RotateMCPToken().has_value());
  EXPECT_EQ(post(access->Endpoint, access->Token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
  auto rotated = m->MCPConnectInfo();
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(post(rotated->Endpoint, rotated->Token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);

  // A restarted engine gets a new bridge with the endpoint and the same token.
  auto again = m->Restart(Context());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto after = m->MCPConnectInfo();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Token, rotated->Token);
  EXPECT_EQ(post(after->Endpoint, after->Token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  EXPECT_TRUE(m->GetMCPStatus().Running);
  ASSERT_TRUE(m->Stop().has_value());
  EXPECT_FALSE(m->GetMCPStatus().Running);
}

}  // namespace
}  // namespace deck::dlengine

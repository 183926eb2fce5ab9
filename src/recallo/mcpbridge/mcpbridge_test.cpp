#include "recallo/mcpbridge/mcpbridge.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "recallo/fake_transport_test.h"
#include "recallo/health.h"

namespace deck::recallo::mcpbridge {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Broken;
using testing::FakeTransport;
using testing::NonceOf;
using testing::Reply;

constexpr std::string_view kKey = "3f1c0a9e5b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d0f";
constexpr std::string_view kNotRunning =
    "记忆服务未运行：请在 Deck 的「设置 → 个人记忆」里启动它。(The memory service is not running; start it from Deck, "
    "Settings, Personal memory.)";

// An in-memory file.
int MemFile(std::string_view content = {}) {
  int fd = ::memfd_create("bridge", 0);
  EXPECT_GE(fd, 0);
  if (!content.empty()) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : Split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Runs the bridge over the whole input and returns its output lines.
std::vector<std::string> RunOver(std::string_view input, Deps d = {}) {
  if (!d.Endpoint) d.Endpoint = []() -> Result<sidecar::Endpoint> { return Fail("no server in this test"); };
  int in = MemFile(input), out = MemFile();
  EXPECT_EQ(mcpbridge::Run(Context(), in, out, std::move(d)), 0);
  std::string text = ReadAll(out);
  ::close(in);
  ::close(out);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  return Lines(text);
}

// A fake memory server: proves kKey on /health and answers /mcp with mcp().
struct FakeServer {
  std::function<Answer(const platform::http::ClientRequest&)> mcp = [](const auto&) {
    return Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})", {{"Content-Type", "application/json"}});
  };
  std::string proofKey{kKey};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>([this](const auto& req) {
    if (Contains(req.url, "/health?nonce=")) {
      return Reply(200, "{\"status\":\"ok\",\"proof\":\"" + HealthProof(proofKey, NonceOf(req)) + "\"}");
    }
    return mcp(req);
  });

  Deps deps(std::vector<std::string>* log = nullptr) {
    Deps d;
    d.Endpoint = [] { return Result<sidecar::Endpoint>(sidecar::Endpoint{"http://127.0.0.1:4312/", std::string(kKey), "local"}); };
    d.HTTP = std::make_shared<platform::http::Client>(transport);
    if (log) {
      auto mu = std::make_shared<std::mutex>();
      d.Log = [log, mu](const std::string& line) {
        std::lock_guard lock(*mu);
        log->push_back(line);
      };
    }
    return d;
  }
  std::vector<platform::http::ClientRequest> posts() {
    std::vector<platform::http::ClientRequest> out;
    for (auto& r : transport->Seen()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

std::string ToolResultLine(std::string_view id, std::string_view text, bool is_error) {
  return Sprintf(R"({"jsonrpc":"2.0","id":%s,"result":{"content":[{"text":%s,"type":"text"}],"isError":%s}})", id,
                 json::QuoteJSONString(text), is_error ? "true" : "false");
}

TEST(Bridge, ProtocolLines) {
  const std::string long_name(70, 'n');
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", {R"({"jsonrpc":"2.0","id":"p1","result":{}})"}},
      {"ping without jsonrpc, a carriage return before the line feed", "{\"id\":7,\"method\":\"ping\"}\r",
       {R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
      {"ids echoed as sent", "{\"id\": -1.5, \"method\":\"ping\"}\n{\"id\":\"a\\u0062\",\"method\":\"ping\"}",
       {R"({"jsonrpc":"2.0","id":-1.5,"result":{}})", R"({"jsonrpc":"2.0","id":"a\u0062","result":{}})"}},
      {"ID beside id", R"({"jsonrpc":"2.0","id":1,"ID":1,"method":"ping"})",
       {R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: the message has the ambiguous key \"ID\" (only \"id\" is accepted)"}})j"}},
      {"duplicate id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: duplicate key \"id\""}})"}},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""}})"}},
      {"id true", R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: id must be a string or a number"}})"}},
      {"id null is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"JSON-RPC batch requests are not supported"}})"}},
      {"not JSON", R"({"jsonrpc":"2.0","id":1,)",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"}},
      {"not an object", "42",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: a JSON-RPC message must be an object"}})"}},
      {"missing method", R"({"jsonrpc":"2.0","id":"m"})",
       {R"({"jsonrpc":"2.0","id":"m","error":{"code":-32600,"message":"invalid request: missing method"}})"}},
      {"missing method without id", R"({"jsonrpc":"2.0"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: missing method"}})"}},
      {"an answer from the client", R"({"jsonrpc":"2.0","id":3,"result":{}})", {}},
      {"notifications/initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {"an unserved method with an id", R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
       {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method \"resources/list\" is not supported by the Deck memory bridge"}})"}},
      {"blank lines", "\n   \n\t\n", {}},
      {"a 70-byte tool name",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + long_name + R"("}})",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tool \")" + std::string(64, 'n') +
        "\xE2\x80\xA6" +
        R"j(\" is not available through the Deck memory bridge (three read-only tools and two local proposal tools only)"}})j"}},
      {"params a list", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[1]})",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params: tools/call needs a string params.name"}})"}},
      {"arguments a list",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_view","arguments":[1]}})",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params: arguments must be an object without duplicate keys"}})"}},
      {"an unknown tool with bad arguments",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"rm","arguments":[1]}})",
       {R"j({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tool \"rm\" is not available through the Deck memory bridge (three read-only tools and two local proposal tools only)"}})j"}},
      {"an unknown tool in a notification", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"rm"}})", {}},
      {"initialize with an unknown version",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{}}})",
       {R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kavra-memory","version":"1"}}})"}},
      {"initialize with a listed version",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       {R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-03-26","serverInfo":{"name":"kavra-memory","version":"1"}}})"}},
      {"initialize as a notification", R"({"jsonrpc":"2.0","method":"initialize","params":{}})", {}},
  };
  // Answers may leave in another order than their requests came.
  for (auto& c : cases) {
    auto got = RunOver(c.in);
    std::sort(got.begin(), got.end());
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Bridge, ToolsListGolden) {
  const std::string want =
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
      R"({"name":"conversation_search","description":"Search the user's past conversations (kept locally on their computer) by keyword and return the matching snippets. Use it when the user refers to something they discussed before.",)"
      R"("inputSchema":{"properties":{"limit":{"description":"Optional maximum number of conversations to return.","minimum":1,"type":"integer"},"project":{"description":"Optional project to search within; omit to search every project.","type":"string"},"query":{"description":"Words to look for in past conversations.","type":"string"}},"required":["query"],"type":"object"},)"
      R"("annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true}},)"
      R"({"name":"recent_chats","description":"List the user's most recent conversations (title, project, time). Use it to see what they have been working on lately.",)"
      R"("inputSchema":{"properties":{"before":{"description":"Optional RFC 3339 time; only conversations last active before it are returned.","type":"string"},"limit":{"description":"Optional maximum number of conversations to return.","minimum":1,"type":"integer"},"project":{"description":"Optional project to restrict the list to.","type":"string"}},"type":"object"},)"
      R"("annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true}},)"
      R"({"name":"memory_view","description":"View the user's personal memory: the preferences, background and project notes the user keeps. Read-only.",)"
      R"("inputSchema":{"properties":{"project":{"description":"Optional project; the global memory plus that project's notes are returned.","type":"string"}},"type":"object"},)"
      R"("annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true}},)"
      R"({"name":"memory_remember","description":"Suggest that the user's personal memory should remember something (a preference, a fact about the user, a decision). This only SUBMITS A SUGGESTION: it is placed in a confirmation queue in the Kavra Deck app, and nothing is stored until the user reviews and confirms it there. The user may ignore it, so never assume it took effect. Do not submit secrets such as passwords, keys or tokens.",)"
      R"("inputSchema":{"properties":{"project":{"description":"Optional project path or name this applies to; omit for a global memory. The user picks the final scope when confirming.","type":"string"},"text":{"description":"What to remember, as a short self-contained statement about the user, for example: Prefers bun over npm for frontend work.","type":"string"}},"required":["text"],"type":"object"},)"
      R"("annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false}},)"
      R"({"name":"memory_forget","description":"Suggest that something should be forgotten from the user's personal memory. This only SUBMITS A SUGGESTION: it is placed in a confirmation queue in the Kavra Deck app. After the user confirms, Deck lists the memory items that match and the user chooses which to delete; nothing is deleted unless the user confirms. The user may ignore it, so never assume it took effect.",)"
      R"("inputSchema":{"properties":{"text":{"description":"What to forget, for example: my old home address.","type":"string"}},"required":["text"],"type":"object"},)"
      R"("annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false}}]}})";
  EXPECT_EQ(RunOver(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), std::vector<std::string>{want});
  EXPECT_EQ(RunOver(R"({"jsonrpc":"2.0","method":"tools/list"})"), std::vector<std::string>{});
}

TEST(Bridge, LineLimit) {
  Deps d;
  d.MaxLineBytes = 64;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";  // 41 bytes
  const std::string fits = ping.substr(0, ping.size() - 1) + std::string(63 - ping.size(), ' ') + "}\n";
  ASSERT_EQ(fits.size(), 64u);
  const std::string over = " " + fits;
  const std::string second = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  EXPECT_EQ(RunOver(fits, d), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
  EXPECT_EQ(RunOver(over + second + "\n", d),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message exceeds 64 bytes"}})",
                R"({"jsonrpc":"2.0","id":2,"result":{}})"}));
  // Without a line feed at the end the last line is still handled.
  EXPECT_EQ(RunOver(second, d), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})"});
}

TEST(Bridge, ForwardsAReadOnlyToolAfterTheHealthProof) {
  FakeServer server;
  server.mcp = [](const auto&) {
    return Reply(200,
                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                 "\"params\":{\"level\":\"info\"}}\n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"v\",\n"
                 "data: \"result\":{\"content\":[]}}\n\n",
                 {{"Content-Type", "Text/Event-Stream; charset=utf-8"}});
  };
  auto out = RunOver(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"v\",\"method\":\"tools/call\",\"params\":{\"name\":\"memory_view\","
      "\"arguments\": {\"project\" : \"/w/app\", \"x\":[1, 2]}}}\n",
      server.deps());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");
  EXPECT_EQ(out[2], R"({"jsonrpc":"2.0","id":"v","result":{"content":[]}})");

  auto seen = server.transport->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(HasPrefix(seen[0].url, "http://127.0.0.1:4312/health?nonce=")) << seen[0].url;
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
  const auto& post = seen[1];
  EXPECT_EQ(post.url, "http://127.0.0.1:4312/mcp");
  EXPECT_EQ(post.header.Get("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(post.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(post.header.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(post.header.Get("Mcp-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(post.body,
            R"({"jsonrpc":"2.0","id":"v","method":"tools/call","params":{"name":"memory_view","arguments":{"project":"/w/app","x":[1,2]}}})");
}

TEST(Bridge, ForwardedCallsWithoutInitializeOrArguments) {
  FakeServer server;
  server.mcp = [](const auto&) {
    return Reply(200, "  {\"jsonrpc\":\"2.0\",\"id\":3,\n \"result\":{}}  ", {{"Content-Type", "application/json"}});
  };
  auto out = RunOver(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recent_chats"}})",
                     server.deps());
  EXPECT_EQ(out, std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{}})"});
  auto posts = server.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].header.Has("Mcp-Protocol-Version"));
  EXPECT_EQ(posts[0].body, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"recent_chats"}})");

  // A notification is forwarded too, without an id, and its failure stays silent.
  FakeServer quiet;
  quiet.mcp = [](const auto&) { return Reply(202, ""); };
  EXPECT_EQ(RunOver(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"conversation_search","arguments":{"query":"q"}}})",
                    quiet.deps()),
            std::vector<std::string>{});
  ASSERT_EQ(quiet.posts().size(), 1u);
  EXPECT_EQ(quiet.posts()[0].body,
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"conversation_search","arguments":{"query":"q"}}})");
}

TEST(Bridge, ForwardFailuresAreToolResults) {
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"memory_view"}})";
  const std::string unreadable = "记忆服务的应答无法读取。(The memory service response could not be read.)";
  const std::string empty = "记忆服务返回了空应答。(The memory service returned an empty response.)";
  struct Case {
    const char* name;
    std::function<void(FakeServer&, Deps&)> setup;
    std::string text;
    std::string log;  // a line the log must hold
  } cases[] = {
      {"no endpoint",
       [](FakeServer&, Deps& d) {
         d.Endpoint = []() -> Result<sidecar::Endpoint> { return Fail("memory data directory unavailable"); };
       },
       std::string(kNotRunning), "[kavra-memory-mcp] sidecar endpoint unavailable: memory data directory unavailable"},
      {"an endpoint without a key",
       [](FakeServer&, Deps& d) {
         d.Endpoint = [] { return Result<sidecar::Endpoint>(sidecar::Endpoint{"http://127.0.0.1:1", "", "local"}); };
       },
       std::string(kNotRunning), "[kavra-memory-mcp] sidecar endpoint unavailable: "},
      {"a server proving another key", [](FakeServer& s, Deps&) { s.proofKey = "another key"; },
       std::string(kNotRunning), "[kavra-memory-mcp] sidecar health check failed: " + ErrProofMismatch().message()},
      {"a transport failure naming the key",
       [](FakeServer& s, Deps&) {
         s.mcp = [](const auto&) { return Broken(Error("connection reset talking to key=" + std::string(kKey))); };
       },
       std::string(kNotRunning), "[kavra-memory-mcp] POST /mcp: connection reset talking to key=***"},
      {"HTTP 500", [](FakeServer& s, Deps&) { s.mcp = [](const auto&) { return Reply(500, "{}"); }; },
       "记忆服务返回了错误 (HTTP 500)。(The memory service returned HTTP 500.)", "[kavra-memory-mcp] POST /mcp: HTTP 500"},
      {"202 with an empty body", [](FakeServer& s, Deps&) { s.mcp = [](const auto&) { return Reply(202, ""); }; },
       empty, ""},
      {"no JSON in the events",
       [](FakeServer& s, Deps&) {
         s.mcp = [](const auto&) { return Reply(200, "data: not json\n\n", {{"Content-Type", "text/event-stream"}}); };
       },
       empty, ""},
      {"an answer above 16 MiB",
       [](FakeServer& s, Deps&) {
         s.mcp = [](const auto&) { return Reply(200, std::string((size_t{16} << 20) + 1, ' ')); };
       },
       unreadable, "[kavra-memory-mcp] reading the sidecar response failed: "},
  };
  for (auto& c : cases) {
    FakeServer server;
    std::vector<std::string> log;
    Deps d = server.deps(&log);
    c.setup(server, d);
    EXPECT_EQ(RunOver(call, d), std::vector<std::string>{ToolResultLine("5", c.text, true)}) << c.name;
    bool found = c.log.empty();
    for (const auto& l : log) {
      if (HasPrefix(l, c.log)) found = true;
      EXPECT_FALSE(Contains(l, kKey)) << c.name << ": " << l;
    }
    EXPECT_TRUE(found) << c.name << ": " << Join(log, " | ");
  }
  // Exactly 16 MiB is read.
  FakeServer big;
  const std::string line = R"({"jsonrpc":"2.0","id":5,"result":{}})";
  big.mcp = [&](const auto&) { return Reply(200, line + std::string((size_t{16} << 20) - line.size(), ' ')); };
  EXPECT_EQ(RunOver(call, big.deps()), std::vector<std::string>{line});
}

// A server whose /mcp answers wait until they are let go (or the call is cancelled).
struct GatedServer : FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, maxInFlight = 0;

  GatedServer() {
    mcp = [this](const platform::http::ClientRequest& req) {
      std::stop_callback wake(req.cancel, [this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      cv.notify_all();
      // The bound only guards against a hang.
      const bool let_go = cv.wait_for(lock, 60s, [&] { return open || req.cancel.stop_requested(); });
      --inFlight;
      if (!let_go || !open) return Broken(Error("request cancelled"));
      return Reply(200, R"({"jsonrpc":"2.0","result":{}})", {{"Content-Type", "application/json"}});
    };
  }
  void letGo() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool waitInFlight(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return inFlight == n; });
  }
};

// Output lines of a running bridge, polled with a bound.
bool WaitForLines(int out_fd, size_t n, std::vector<std::string>* got) {
  for (int i = 0; i < 3000; ++i) {
    *got = Lines(ReadAll(out_fd));
    if (got->size() >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Bridge, SlowCallsDoNotHoldBackPingsAndAtMostEightRunAtOnce) {
  GatedServer server;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int out = MemFile();
  std::thread run([&] { EXPECT_EQ(mcpbridge::Run(Context(), fds[0], out, server.deps()), 0); });

  std::string input;
  for (int i = 0; i < 12; ++i) {
    input += Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"memory_view"}})", 100 + i) + "\n";
  }
  input += R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  input += "\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_TRUE(server.waitInFlight(8));
  server.letGo();
  std::vector<std::string> got;
  EXPECT_TRUE(WaitForLines(out, 13, &got)) << Join(got, "\n");
  ::close(fds[1]);
  run.join();
  EXPECT_EQ(server.maxInFlight, 8);
  EXPECT_EQ(Lines(ReadAll(out)).size(), 13u);

  // While eight calls wait, the ninth message waits for a place; one ping with
  // a single slow call ahead of it is answered at once.
  GatedServer one;
  ASSERT_EQ(::pipe(fds), 0);
  int out2 = MemFile();
  std::thread run2([&] { EXPECT_EQ(mcpbridge::Run(Context(), fds[0], out2, one.deps()), 0); });
  const std::string two = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_view"}})"
                          "\n"
                          R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
                          "\n";
  ASSERT_EQ(::write(fds[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
  EXPECT_TRUE(WaitForLines(out2, 1, &got));
  EXPECT_EQ(got, std::vector<std::string>{R"({"jsonrpc":"2.0","id":"p","result":{}})"});
  one.letGo();
  ::close(fds[1]);
  run2.join();
  ::close(out);
  ::close(out2);
}

TEST(Bridge, AtTheEndOfInputRunningCallsGetTheGraceThenAreCancelled) {
  GatedServer server;
  Deps d = server.deps();
  d.Grace = 20ms;
  auto out = RunOver(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_view"}})", d);
  EXPECT_EQ(out, std::vector<std::string>{ToolResultLine("1", kNotRunning, true)});
}

TEST(Bridge, AnOutputThatCannotBeWrittenEndsTheRun) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Endless input: only the failed write can end the loop.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n";
    while (!done && ::write(in[1], ping.data(), ping.size()) > 0) {
    }
  });
  EXPECT_EQ(mcpbridge::Run(Context(), in[0], fds[1], Deps{}), 0);
  done = true;
  ::close(in[0]);
  feeder.join();
  ::close(in[1]);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

class ProposeTest : public ::testing::Test {
 protected:
  std::vector<std::string> Call(std::string_view tool, std::string_view args, bool with_queue = true) {
    Deps d;
    d.Endpoint = []() -> Result<sidecar::Endpoint> { return Fail("not needed"); };
    if (with_queue) d.Proposals = StoreQueue(proposals::NewStore(dir()));
    d.Log = [this](const std::string& line) { log_.push_back(line); };
    return RunOver(Sprintf(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":%s,"arguments":%s}})",
                           json::QuoteJSONString(tool), args),
                   d);
  }
  std::vector<proposals::Proposal> Queued() { return proposals::NewStore(dir()).List().value_or(std::vector<proposals::Proposal>{}); }
  std::string dir() const { return tmp_.path() + "/memory-pending"; }

  testutil::TempDir tmp_{"bridge-propose"};
  std::vector<std::string> log_;
};

TEST_F(ProposeTest, QueuesTrimmedSuggestionsOnce) {
  const std::string ok = ToolResultLine(
      "\"r\"", "已提交，等待用户在 Deck 里确认。(Submitted. It only takes effect after the user confirms it in Deck.)", false);
  EXPECT_EQ(Call("memory_remember", R"({"text":"  Prefers bun over npm  ","project":"/w/app"})"),
            std::vector<std::string>{ok});
  EXPECT_EQ(Call("memory_remember", R"({"text":"Prefers bun over npm","project":" /w/app "})"),
            std::vector<std::string>{ok});
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].kind, "remember");
  EXPECT_EQ(q[0].Text, "Prefers bun over npm");
  EXPECT_EQ(q[0].Project, "/w/app");
  EXPECT_EQ(ListDir(dir())->size(), 1u);

  // forget reads no project, so a number there is no refusal.
  EXPECT_EQ(Call("memory_forget", R"({"text":"my old address","project":7})"), std::vector<std::string>{ok});
  EXPECT_EQ(Call("memory_remember", R"({"text":"x","project":null})"), std::vector<std::string>{ok});
  q = Queued();
  ASSERT_EQ(q.size(), 3u);
  std::map<std::string, proposals::Proposal> byText;
  for (const auto& p : q) byText[p.Text] = p;
  EXPECT_EQ(byText["my old address"].kind, "forget");
  EXPECT_EQ(byText["my old address"].Project, "");
  EXPECT_EQ(byText["x"].kind, "remember");
  EXPECT_EQ(byText["x"].Project, "");
}

TEST_F(ProposeTest, Refusals) {
  struct Case {
    std::string tool, args, text;
    bool queue = true;
  } cases[] = {
      {"memory_remember", R"({"text":"   "})", "text is required: a non-empty string."},
      {"memory_remember", R"({})", "text is required: a non-empty string."},
      {"memory_forget", R"({"text":5})", "text is required: a non-empty string."},
      {"memory_remember", R"({"text":"a","project":3})", "project must be a string."},
      {"memory_remember", R"({"text":"a"})", "The confirmation queue is not available, so nothing was submitted.",
       false},
      {"memory_remember", "{\"text\":\"" + std::string(2001, 'x') + "\"}",
       "Could not submit the suggestion: text 最多 2000 个字符"},
      {"memory_remember", R"({"text":"a\u0000b"})", "Could not submit the suggestion: text / project 不能含控制字符"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.tool, c.args, c.queue), std::vector<std::string>{ToolResultLine("\"r\"", c.text, true)})
        << c.args.substr(0, 40);
  }
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"[kavra-memory-mcp] queue remember proposal: text 最多 2000 个字符",
                                            "[kavra-memory-mcp] queue remember proposal: text / project 不能含控制字符"}));
}

TEST_F(ProposeTest, ANotificationQueuesNothing) {
  Deps d;
  d.Endpoint = []() -> Result<sidecar::Endpoint> { return Fail("not needed"); };
  d.Proposals = StoreQueue(proposals::NewStore(dir()));
  EXPECT_EQ(RunOver(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"memory_remember","arguments":{"text":"a"}}})", d),
            std::vector<std::string>{});
  EXPECT_TRUE(Queued().empty());
}

}  // namespace
}  // namespace deck::recallo::mcpbridge

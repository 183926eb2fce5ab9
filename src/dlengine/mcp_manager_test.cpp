// The MCP endpoint's token and state on temporary folders: the token's form,
// the sealed mcp.json, the remembered bridge port, damaged files kept aside,
// rotation (also when the new token cannot be stored) and the status record.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "dlengine/manager.h"
#include "dlengine/mcp.h"
#include "dlengine/state.h"
#include "secretbox/secretbox.h"

namespace deck::dlengine {
namespace {

class FakeEndpoint : public MCPEndpoint {
 public:
  void SetToken(std::string_view token) override { tokens.emplace_back(token); }
  std::vector<MCPEvent> Recent() const override { return recent; }
  std::vector<std::string> tokens;
  std::vector<MCPEvent> recent;
};

class MCPToken : public ::testing::Test {
 protected:
  MCPToken()
      : home_("HOME", dir_.path() + "/home"),
        data_("XDG_DATA_HOME", dir_.path() + "/home/.local/share"),
        bundle_([](std::string_view) { return std::nullopt; }, false),
        paths_(NewPaths(dir_.path() + "/roam", dir_.path() + "/local")) {
    atomicfile::ResetNotes();
  }
  ~MCPToken() override { atomicfile::SetWriteHookForTest({}); }

  // A manager as the program makes it at start, after a run that used port.
  std::unique_ptr<Manager> Make(int port) {
    if (port != 0) {
      diskState st;
      st.BridgePort = port;
      EXPECT_TRUE(saveDiskState(paths_.StateFile, st));
    }
    return Manager::NewManager(bundle_, {}, paths_);
  }
  std::string File() const { return mcpTokenFile(paths_); }
  void Write(std::string_view content) {
    ASSERT_TRUE(atomicfile::WriteFile(File(), content, 0600));
  }
  std::string SealedOnDisk() const {
    auto data = ReadFile(File());
    if (!data) return "";
    return nlohmann::json::parse(*data).value("sealedToken", "");
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv home_, data_;
  MemoryBundle bundle_;
  Paths paths_;
};

TEST(MCPTokenForm, PrefixAndFortyThreeBase64URLCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = newMCPToken();
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->size(), 49u) << *t;
    EXPECT_TRUE(t->starts_with("dkmcp_")) << *t;
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6),
              std::string::npos)
        << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(MCPToken, NoBridgePortYetIsBusyAndPeekCreatesNothing) {
  auto m = Make(0);
  auto info = m->MCPConnectInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "dl-busy: 下载引擎还没有运行过，MCP 地址尚未确定");
  EXPECT_EQ(ErrorKind(info.error()), "dl-busy");
  const MCPAccess peek = m->MCPPeekInfo();
  EXPECT_EQ(peek.Endpoint, "");
  EXPECT_EQ(peek.Token, "");
  EXPECT_FALSE(Exists(File())) << "neither the refusal nor the peek makes a token";
  const auto st = m->GetMCPStatus().ToJSON();
  EXPECT_EQ(st.dump(), R"({"endpoint":"","running":false,"endpointChanged":false,"tokenSet":false,)"
                       R"("allowRss":false,"allowDeleteFiles":false,"recent":[]})");
}

TEST_F(MCPToken, TheTokenIsSealedOnDiskAndOutlivesTheProcess) {
  auto m = Make(41234);
  auto first = m->MCPConnectInfo();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Endpoint, "http://127.0.0.1:41234/mcp");
  EXPECT_TRUE(first->Token.starts_with("dkmcp_"));
  struct stat sb {};
  ASSERT_EQ(::stat(File().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const std::string sealed = SealedOnDisk();
  EXPECT_TRUE(sealed.starts_with("sbx1:")) << sealed;
  EXPECT_EQ(secretbox::Open(sealed).value_or(""), first->Token);
  EXPECT_EQ(ReadFile(File()).value_or(""), "{\n  \"sealedToken\": \"" + sealed + "\"\n}");

  EXPECT_EQ(m->MCPConnectInfo()->Token, first->Token);
  // The next run, before its engine starts: the remembered port and the stored token.
  m.reset();
  auto again = Make(41234);
  const MCPAccess peek = again->MCPPeekInfo();
  EXPECT_EQ(peek.Endpoint, "http://127.0.0.1:41234/mcp");
  EXPECT_EQ(peek.Token, first->Token);
  EXPECT_EQ(again->MCPConnectInfo()->Token, first->Token);
  EXPECT_EQ(SealedOnDisk(), sealed) << "a counted token is not written again";
}

TEST_F(MCPToken, PeekReadsAStoredTokenEvenWithoutAPort) {
  const std::string token = "dkmcp_stored-token-for-peeking-only-0123456789abc";
  ASSERT_TRUE(persistMCPToken(token, paths_));
  auto m = Make(0);
  EXPECT_EQ(m->MCPPeekInfo().Token, token);
  EXPECT_EQ(m->MCPPeekInfo().Endpoint, "");
  EXPECT_FALSE(m->MCPConnectInfo());
}

// A file that does not give a token is kept aside as a ".corrupt-" copy,
// noted for the user, and replaced by a new token; the peek reports none.
TEST_F(MCPToken, DamagedFilesAreKeptAsideBeforeANewTokenReplacesThem) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"garbage", "not json at all"},
      {"not an object", "[1]"},
      {"no sealed token", "{\"sealedToken\": \"\"}"},
      {"not sealed", "{\"sealedToken\": \"dkmcp_plain\"}"},
      {"bad base64", "{\"sealedToken\": \"sbx1:***\"}"},
      {"fifteen bytes", "{\"sealedToken\": \"" + secretbox::Seal("dkmcp_123456789").value_or("") + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& old : atomicfile::CorruptBackups(File()).value_or(std::vector<std::string>{})) {
      std::filesystem::remove(old);
    }
    atomicfile::ResetNotes();
    Write(c.content);
    auto m = Make(5000);
    EXPECT_EQ(m->MCPPeekInfo().Token, "");
    EXPECT_TRUE(m->GetMCPStatus().TokenSet) << "the status looks only at the file's presence";
    auto info = m->MCPConnectInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(secretbox::Open(SealedOnDisk()).value_or(""), info->Token);
    auto copies = atomicfile::CorruptBackups(File());
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 1u);
    EXPECT_EQ(ReadFile(copies->front()).value_or(""), c.content);
    auto notes = atomicfile::Recovered();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Path, File());
  }
}

TEST_F(MCPToken, RotationPutsTheNewTokenInForceAtOnce) {
  auto m = Make(6000);
  auto ep = std::make_shared<FakeEndpoint>();
  m->AttachMCPEndpoint(ep);
  const std::string old = m->MCPConnectInfo()->Token;
  ASSERT_TRUE(m->RotateMCPToken());
  const std::string now = m->MCPPeekInfo().Token;
  EXPECT_NE(now, old);
  EXPECT_TRUE(now.starts_with("dkmcp_"));
  EXPECT_EQ(secretbox::Open(SealedOnDisk()).value_or(""), now);
  EXPECT_EQ(ep->tokens, std::vector<std::string>{now});
  EXPECT_EQ(m->MCPConnectInfo()->Token, now);
}

TEST_F(MCPToken, ARotationThatCannotStoreKeepsTheOldToken) {
  auto m = Make(6001);
  auto fresh = Make(6002);
  auto ep = std::make_shared<FakeEndpoint>();
  m->AttachMCPEndpoint(ep);
  const std::string old = m->MCPConnectInfo()->Token;
  const std::string sealed = SealedOnDisk();
  atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail(deck::Error("disk full")); });
  auto r = m->RotateMCPToken();
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorKind(r.error()), "dl-engine-config");
  EXPECT_TRUE(r.error().message().starts_with("dl-engine-config: 无法保存新的 MCP 令牌: ")) << r.error().message();
  EXPECT_EQ(m->MCPPeekInfo().Token, old);
  EXPECT_EQ(SealedOnDisk(), sealed);
  EXPECT_TRUE(ep->tokens.empty());

  // A first token that cannot be stored is not kept in memory either.
  std::filesystem::remove(File());
  auto info = fresh->MCPConnectInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("dl-engine-config: 无法准备 MCP 令牌: ")) << info.error().message();
  EXPECT_EQ(fresh->MCPPeekInfo().Token, "");
}

TEST_F(MCPToken, ConcurrentFirstUsesShareOneToken) {
  auto m = Make(6003);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = m->MCPConnectInfo().value_or(MCPAccess{}).Token; });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(got[0].empty());
  for (const auto& t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(secretbox::Open(SealedOnDisk()).value_or(""), got[0]);
}

TEST_F(MCPToken, StatusCarriesThePermissionsAndTheEndpointsRecentRequests) {
  auto m = Make(6004);
  Prefs p;
  p.McpAllowRss = true;
  ASSERT_TRUE(m->SavePrefs(p));
  auto ep = std::make_shared<FakeEndpoint>();
  ep->recent = {{"2025-01-02T03:04:05Z", "tools/call", "download_add", "denied", "rate"}};
  m->AttachMCPEndpoint(ep);
  const auto st = m->GetMCPStatus();
  EXPECT_EQ(st.Endpoint, "http://127.0.0.1:6004/mcp");
  EXPECT_FALSE(st.Running) << "the engine is not running";
  EXPECT_TRUE(st.AllowRss);
  EXPECT_FALSE(st.AllowDeleteFiles);
  EXPECT_FALSE(st.TokenSet);
  EXPECT_EQ(st.ToJSON()["recent"].dump(),
            R"([{"time":"2025-01-02T03:04:05Z","method":"tools/call","tool":"download_add","outcome":"denied","reason":"rate"}])");
}

TEST_F(MCPToken, EventsGoToTheCallbackSetAtThatMoment) {
  auto m = Make(0);
  std::vector<std::string> seen;
  const auto ev = [](std::string method) {
    MCPEvent e;
    e.Method = std::move(method);
    return e;
  };
  m->EmitMCPEvent(ev("ignored"));
  m->SetOnMCPEvent([&](const MCPEvent& e) { seen.push_back("a:" + e.Method); });
  m->EmitMCPEvent(ev("initialize"));
  m->SetOnMCPEvent([&](const MCPEvent& e) { seen.push_back("b:" + e.Method); });
  m->EmitMCPEvent(ev("tools/list"));
  m->SetOnMCPEvent({});
  m->EmitMCPEvent(ev("gone"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:initialize", "b:tools/list"}));
}

}  // namespace
}  // namespace deck::dlengine

#include "wslenv/wslenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::wslenv {
namespace {

namespace fs = std::filesystem;

std::string utf16(std::string_view utf8, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (std::size_t pos = 0; pos < utf8.size();) {
    DecodedRune d = DecodeRune(utf8, pos);
    char32_t r = d.rune;
    pos += d.size ? d.size : 1;
    auto unit = [&](char16_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (r >= 0x10000) {
      r -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (r >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(r));
    }
  }
  return out;
}

TEST(DecodeConsole, ReadsEveryEncodingWsl_exePrints) {
  struct Case {
    std::string bytes;
    bool utf16;
    std::string text;
  } cases[] = {
      {utf16("Ubuntu\r\n", true), true, "Ubuntu\r\n"},
      {utf16("Ubuntu\r\n", false), true, "Ubuntu\r\n"},
      {utf16("发行版", false), true, "发行版"},
      {utf16("ok", true) + std::string("\0\0", 2), true, "ok"},
      {"Ubuntu\n", false, "Ubuntu\n"},
      {"\xEF\xBB\xBFUbuntu", false, "Ubuntu"},
      {std::string("abcdef\0", 7), false, "abcdef"},
      {"中文输出", false, "中文输出"},
      {"x", false, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksUTF16LE(c.bytes), c.utf16) << c.text;
    EXPECT_EQ(DecodeConsole(c.bytes), c.text);
  }
  // An unpaired surrogate becomes the replacement character.
  EXPECT_EQ(decodeUTF16LE(std::string("\x00\xD8\x41\x00", 4)), "\xEF\xBF\xBD" "A");
}

TEST(ParseList, ReadsNamesStatesVersionsAndTheDefault) {
  const std::string english =
      "  NAME      STATE           VERSION\r\n* Ubuntu    Running         2\r\n  Debian    Stopped         1\r\n";
  for (const std::string& bytes : {utf16(english, true), english}) {
    auto list = ParseList(DecodeConsole(bytes));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (Distro{"Ubuntu", "Running", 2, true, true}));
    EXPECT_EQ(list[1], (Distro{"Debian", "Stopped", 1, false, false}));
  }
  auto german = ParseList("  NAME STATUS VERSION\n* Ubuntu   Wird   ausgeführt  2\n");
  ASSERT_EQ(german.size(), 1u);
  EXPECT_EQ(german[0].State, "Wird ausgeführt");
  EXPECT_TRUE(german[0].Running);
  // Two fields, a state as the last field, a name outside the pattern.
  EXPECT_TRUE(ParseList("Ubuntu 2\nUbuntu Running Stopped\nbad/name Running 2\n-x Running 2\n").empty());
}

TEST(ParseList, QuietNamesAndErrorTexts) {
  EXPECT_EQ(parseQuietNames("Ubuntu\r\n\r\nDebian \r\nnot a name\r\n"), (std::set<std::string>{"ubuntu", "debian"}));
  EXPECT_TRUE(looksNotInstalled("Windows Subsystem for Linux has no installed distributions."));
  EXPECT_TRUE(looksNotInstalled("WSL_E_DEFAULT_DISTRO_NOT_FOUND"));
  EXPECT_FALSE(looksNotInstalled("Error code: Wsl/Service/0x8007019e"));
  EXPECT_TRUE(looksWSLErrorCode("Error code: Wsl/Service/CreateInstance"));
  EXPECT_TRUE(looksWSLErrorCode("failed 0x80370102"));
  EXPECT_FALSE(looksWSLErrorCode("There is no running distribution."));
}

TEST(ExtractMarked, TakesTheAnswerBetweenTheMarkers) {
  struct Case {
    std::string out;
    std::optional<std::string> answer;
  } cases[] = {
      {"banner\n\n__KAVRA_WSL_BEGIN__\r\na\r\nb\r\n__KAVRA_WSL_END__\r\ntrailer", "a\nb"},
      {"\n__KAVRA_WSL_BEGIN__\n__KAVRA_WSL_END__\n", ""},
      {"\n__KAVRA_WSL_BEGIN__\nx\n__KAVRA_WSL_END__\ny\n__KAVRA_WSL_END__\n", "x\n__KAVRA_WSL_END__\ny"},
      {"\n__KAVRA_WSL_BEGIN__\nno end\n", std::nullopt},
      {"__KAVRA_WSL_END__ only", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractMarked(c.out), c.answer) << c.out;
}

TEST(Locate, SystemFolderThenSysnative) {
  std::set<std::string> files{"C:\\Windows\\Sysnative\\wsl.exe"};
  auto is_file = [&](const std::string& p) { return files.contains(p); };
  EXPECT_EQ(wslExePathIn("", is_file), "C:\\Windows\\Sysnative\\wsl.exe");
  files.insert("D:\\Win\\System32\\wsl.exe");
  EXPECT_EQ(wslExePathIn("D:\\Win", is_file), "D:\\Win\\System32\\wsl.exe");
  EXPECT_EQ(wslExePathIn("E:\\None", is_file), "");

  auto cmd = buildWSLCmd("/x/wsl", {"-l", "-v"}, std::nullopt, {"A=1"});
  EXPECT_EQ(cmd.env, (std::vector<std::string>{"A=1", "WSL_UTF8=1"}));
  EXPECT_FALSE(cmd.input.has_value());

  auto none = [](std::string_view) { return std::string(); };
  auto with = [](std::string_view n) { return n == "KAVRA_WSL_EXE" ? std::string("/x/wsl") : std::string(); };
  EXPECT_TRUE(SupportedOn("windows", none));
  EXPECT_FALSE(SupportedOn("linux", none));
  EXPECT_TRUE(SupportedOn("linux", with));
  EXPECT_EQ(WindowsBuild(), 0u);
}

// A runner answering from a script of canned results, recording the calls.
struct FakeRunner : Runner {
  std::function<RunOutput(const Context&, const std::vector<std::string>&)> answer;
  std::vector<std::vector<std::string>> calls;
  RunOutput Run(const Context& ctx, const std::vector<std::string>& args,
                const std::optional<std::string>&) override {
    calls.push_back(args);
    return answer(ctx, args);
  }
};

Client fakeClient(std::shared_ptr<FakeRunner> r) {
  Client c;
  c.Runner = std::move(r);
  return c;
}

TEST(Distros, FailuresInTheirOwnWords) {
  auto r = std::make_shared<FakeRunner>();
  Client c = fakeClient(r);
  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{utf16("Windows Subsystem for Linux has no installed distributions.\r\n", true), "",
                     Error("exit status 1")};
  };
  auto empty = c.Distros(Context());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{utf16("Error:\r\n   Wsl/Service/0x8007019e\r\n", true), "", Error("exit status 1")};
  };
  auto failed = c.Distros(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "wsl-error: Error: Wsl/Service/0x8007019e");

  // No running distribution is not an error.
  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{utf16("There is no running distribution.\r\n", true), "", Error("exit status 1")};
  };
  auto none = c.RunningDistros(Context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{{}, {}, ErrNotInstalled()};
  };
  auto missing = c.Distros(Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNotInstalled());

  EXPECT_EQ(Client{}.Distros(Context()).error(), ErrUnsupported());
}

TEST(Distros, RunningSetReplacesTheStateWords) {
  auto r = std::make_shared<FakeRunner>();
  r->answer = [](const Context&, const std::vector<std::string>& args) {
    if (args.size() == 2) return RunOutput{utf16("* Ubuntu Stopped 2\r\n  Debian Running 2\r\n", true), "", {}};
    return RunOutput{utf16("Ubuntu\r\n", true), "", {}};
  };
  auto list = fakeClient(r).Distros(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].Running);
  EXPECT_FALSE((*list)[1].Running);
  EXPECT_EQ(r->calls[1], (std::vector<std::string>{"-l", "--running", "-q"}));
}

TEST(RunScript, TimeoutNamesTheCallAndTheLimit) {
  auto r = std::make_shared<FakeRunner>();
  r->answer = [](const Context& ctx, const std::vector<std::string>&) {
    // The runner notices its deadline the way a killed child would report it.
    while (!ctx.Done()) std::this_thread::yield();
    return RunOutput{{}, {}, Error("signal: killed", ErrContextDeadlineExceeded())};
  };
  ScriptResult s = fakeClient(r).runScript(Context(), std::chrono::milliseconds(20), "Ubuntu", "true");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "timeout: wsl.exe -d Ubuntu -e 超过 20ms 未返回: context deadline exceeded");
  EXPECT_TRUE(s.error->Is(ErrContextDeadlineExceeded()));

  auto bad = fakeClient(r).runScript(Context(), std::chrono::seconds(1), "a b", "true");
  EXPECT_EQ(bad.error->message(), "bad-distro: 发行版名 \"a b\" 不合法");

  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{"welcome\n", "sh: 1: oops: not found\n", Error("exit status 127")};
  };
  auto failed = fakeClient(r).runScript(Context(), std::chrono::seconds(1), "Ubuntu", "oops");
  EXPECT_EQ(failed.error->message(), "exit status 127: sh: 1: oops: not found");

  r->answer = [](const Context&, const std::vector<std::string>&) {
    return RunOutput{"\n__KAVRA_WSL_BEGIN__\nhalf\n", "", {}};
  };
  auto no_end = fakeClient(r).runScript(Context(), std::chrono::seconds(1), "Ubuntu", "x");
  EXPECT_EQ(no_end.error->message(), "bad-output: 发行版 Ubuntu 没有返回预期输出");
}

TEST(Probes, IdentityNeedsAnAbsoluteHome) {
  auto r = std::make_shared<FakeRunner>();
  std::string answer;
  r->answer = [&](const Context&, const std::vector<std::string>&) {
    return RunOutput{"motd\n\n__KAVRA_WSL_BEGIN__\n" + answer + "\n__KAVRA_WSL_END__\n", "", {}};
  };
  Client c = fakeClient(r);
  answer = "\n/bin/bash\ndev";
  EXPECT_EQ(c.Identity(Context(), "Ubuntu").error().message(), "bad-output: 发行版 Ubuntu 返回的 home 不是绝对路径");
  answer = " /home/dev \n";
  auto id = c.Identity(Context(), "Ubuntu");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Home, "/home/dev");
  EXPECT_EQ(id->Shell, "");
  EXPECT_EQ(id->User, "");
  EXPECT_EQ(*c.Home(Context(), "Ubuntu"), "/home/dev");
}

TEST(Probes, PureFunctions) {
  EXPECT_EQ(cleanVersion("  1.2.3\x1b[0m\t "), "1.2.3[0m");
  EXPECT_EQ(cleanVersion(std::string(130, 'v')).size(), 120u);
  EXPECT_EQ(cleanVersion("版" + std::string(125, 'x')), "版" + std::string(119, 'x'));

  struct ModeCase {
    std::string text;
    std::string mode;
  } modes[] = {
      {DecodeConsole(utf16("[WSL2]\r\nnetworkingMode = \"Mirrored\" # comment\r\n", true)), "mirrored"},
      {"networkingMode=mirrored\n[wsl2]\nmemory=4GB\n", "nat"},
      {"[wsl2]\n# networkingMode=mirrored\n; networkingMode=mirrored\n", "nat"},
      {"[wsl2]\nnetworkingmode='NAT' ; x\n[experimental]\nnetworkingMode=mirrored\n", "nat"},
      {"[wsl2]\nnetworkingMode=mirrored\nnetworkingMode=\n", "nat"},
      {"\xEF\xBB\xBF[wsl2]\nNetworkingMode = virtioproxy\n", "virtioproxy"},
      {"", "nat"},
  };
  for (const auto& c : modes) EXPECT_EQ(ParseNetworkingMode(c.text), c.mode) << c.text;

  EXPECT_EQ(GatewayURLFor("fe80::1", 19090), "http://[fe80::1]:19090");
  EXPECT_EQ(GatewayURLFor("172.20.0.1", 19090), "http://172.20.0.1:19090");

  struct URLCase {
    std::string url;
    std::string result;
  } urls[] = {
      {"http://127.0.0.1:19090", "http://127.0.0.1:19090"},
      {"HTTP://localhost:8080/v1/x", "http://localhost:8080"},
      {"http://[::1]:5", "http://[::1]:5"},
      {"http://u@127.0.0.1:1", "bad-url: 网关地址 \"http://u@127.0.0.1:1\" 不合法"},
      {"http://127.0.0.1:1/?a=b", "bad-url: 网关地址 \"http://127.0.0.1:1/?a=b\" 不合法"},
      {"http://127.0.0.1:1#f", "bad-url: 网关地址 \"http://127.0.0.1:1#f\" 不合法"},
      {"https://127.0.0.1:1", "bad-url: 网关地址 \"https://127.0.0.1:1\" 不合法"},
      {"http://127.0.0.1", "bad-url: 网关地址 \"http://127.0.0.1\" 缺少端口"},
      {"http://127.0.0.1:70000", "bad-url: 端口 \"70000\" 不合法"},
      {"http://127.0.0.1:0", "bad-url: 端口 \"0\" 不合法"},
      {"http://gateway.lan:80", "bad-url: 主机 \"gateway.lan\" 不合法"},
  };
  for (const auto& c : urls) {
    auto r = checkURL(c.url);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.url;
  }

  struct ReachCase {
    std::string answer;
    Reach reach;
  } reaches[] = {
      {"curl:404", {"ok", "http-404"}},     {"curl:200", {"ok", "http-200"}},
      {"curl:503", {"unreachable", "http-503"}}, {"curl:000", {"unreachable", "connect-failed"}},
      {"curl:", {"unreachable", "connect-failed"}}, {"wget:ok", {"ok", "wget"}},
      {"wget:fail", {"unreachable", "connect-failed"}}, {"none:", {"unknown", "no-http-client"}},
      {"garbage", {"unknown", "no-http-client"}},
  };
  for (const auto& c : reaches) EXPECT_EQ(ParseReach(c.answer), c.reach) << c.answer;

  EXPECT_EQ(UNCPath("Ubuntu", "/home/u/.claude/"), "\\\\wsl$\\Ubuntu\\home\\u\\.claude");
  EXPECT_EQ(UNCPath("Ubuntu", "/"), "\\\\wsl$\\Ubuntu");
  EXPECT_EQ(DistroFromUNC("\\\\wsl$\\Ubuntu\\home\\u\\.claude"), "Ubuntu");
  EXPECT_EQ(DistroFromUNC("\\\\wsl$\\Ubuntu"), "Ubuntu");
  EXPECT_EQ(DistroFromUNC("\\\\wsl.localhost\\Ubuntu\\home"), "");
  EXPECT_EQ(DistroFromUNC("\\\\WSL$\\Ubuntu\\home"), "");
  EXPECT_EQ(DistroFromUNC("\\\\wsl$\\bad name\\x"), "");
  EXPECT_EQ(DistroFromUNC("/home/u/.claude"), "");
}

TEST(Profile, ExportLineAndBlock) {
  EXPECT_EQ(ExportLine("K", "a'b"), "export K='a'\\''b'");
  EXPECT_EQ(ExportLine("URL", "http://x:1"), "export URL='http://x:1'");

  auto block = ProfileBlock("Ub\tuntu", {{"A", "1"}, {"B", "x\ty"}});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::string(kBlockBegin) + "\n" +
                        "# 由 Kavra Deck 写入:让本发行版里的命令行工具走 Windows 上的本机网关。\n"
                        "# 发行版: Ubuntu\n"
                        "# 请勿手改;要撤销请在 Deck 里点「移除」,或删掉这两行标记之间的全部内容。\n"
                        "export A='1'\nexport B='x\ty'\n" +
                        std::string(kBlockEnd));
  EXPECT_FALSE(Contains(*ProfileBlock("", {{"A", "1"}}), "# 发行版"));
  EXPECT_EQ(ProfileBlock("U", {}).error().message(), "empty: 没有要写入的变量");
  EXPECT_EQ(ProfileBlock("U", {{"1A", "x"}}).error().message(), "bad-env: 变量名 \"1A\" 不合法");
  EXPECT_EQ(ProfileBlock("U", {{"A", "x\ny"}}).error().message(), "bad-env: 变量 A 的值含换行或控制字符");
  EXPECT_EQ(ProfileBlock("U", {{"A", std::string("x\0y", 3)}}).error().message(),
            "bad-env: 变量 A 的值含换行或控制字符");
}

TEST(Profile, FindUpsertAndRemove) {
  const std::string B = std::string(kBlockBegin) + "\nexport A='1'\n" + std::string(kBlockEnd);
  const std::string B2 = std::string(kBlockBegin) + "\nexport A='2'\n" + std::string(kBlockEnd);

  struct FindCase {
    std::vector<std::string> lines;
    std::optional<std::pair<std::size_t, std::size_t>> found;
  } finds[] = {
      {{"x", std::string(kBlockBegin), "a", std::string(kBlockEnd)}, std::pair<std::size_t, std::size_t>{1, 3}},
      {{"  " + std::string(kBlockBegin) + " ", std::string(kBlockBegin), "\t" + std::string(kBlockEnd)},
       std::pair<std::size_t, std::size_t>{0, 2}},
      {{std::string(kBlockEnd), "x"}, std::nullopt},
      {{std::string(kBlockEnd), std::string(kBlockBegin)}, std::nullopt},
      {{std::string(kBlockBegin), "x"}, std::nullopt},
  };
  for (const auto& c : finds) EXPECT_EQ(findBlock(c.lines), c.found);

  struct UpsertCase {
    std::string text;
    std::string result;
  } upserts[] = {
      {"", B + "\n"},
      {"a", "a\n\n" + B + "\n"},
      {"a\n", "a\n\n" + B + "\n"},
      {"a\n\n" + B2 + "\nb\n", "a\n\n" + B + "\nb\n"},
      {"a\n  " + std::string(kBlockBegin) + "\nold\n  " + std::string(kBlockEnd) + "\nb", "a\n" + B + "\nb\n"},
      {std::string(kBlockEnd) + "\n", std::string(kBlockEnd) + "\n\n" + B + "\n"},
  };
  for (const auto& c : upserts) EXPECT_EQ(UpsertBlock(c.text, B + "\n\n"), c.result) << c.text;

  struct RemoveCase {
    std::string text;
    std::string result;
    bool found;
  } removes[] = {
      {"a\n\n" + B + "\n", "a\n", true},
      {"a\n" + B + "\nb\n", "a\nb\n", true},
      {B + "\n", "", true},
      {"\n  \n" + B + "\n\n", "", true},
      {"a\nb\n", "a\nb\n", false},
      {std::string(kBlockBegin) + "\na\n", std::string(kBlockBegin) + "\na\n", false},
  };
  for (const auto& c : removes) {
    auto [text, found] = RemoveBlock(c.text);
    EXPECT_EQ(text, c.result) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
  // What apply adds, remove takes away.
  EXPECT_EQ(RemoveBlock(UpsertBlock("a\nb\n", B)).first, "a\nb\n");
  EXPECT_TRUE(HasBlock("x\n" + B));
  EXPECT_FALSE(HasBlock("x\n" + std::string(kBlockBegin)));
}

// ---- through the stand-in wsl.exe of the tests, with dash as the distribution's shell ----

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  auto r = deck::ReadFile(path);
  return r ? *r : "<missing>";
}

class FakeWSL : public ::testing::Test {
 protected:
  testutil::TempDir dir{"wslenv-test"};
  std::string root = dir.path();
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_WSL_EXE", FAKE_WSL}, {"FAKE_WSL_ROOT", root}}));
  Client client = NewClient();

  void SetUp() override {
    ::setenv("FAKE_WSL_ROOT", root.c_str(), 1);
    writeFile(root + "/distros", "Ubuntu 2 1\nDebian 2 0\n");
    writeFile(root + "/running/Ubuntu", "");
    writeFile(root + "/homes/Debian/.keep", "");
    const std::string home = root + "/homes/Ubuntu";
    writeFile(home + "/.local/bin/claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\necho second line\n");
    ::chmod((home + "/.local/bin/claude").c_str(), 0755);
    // The distribution's own ip: a default route via the address the tests expect.
    writeFile(home + "/fakebin/ip", "#!/bin/sh\necho 'default via 172.20.0.1 dev eth0'\n");
    ::chmod((home + "/fakebin/ip").c_str(), 0755);
    writeFile(home + "/.profile", "PATH=\"$HOME/fakebin:$PATH\"\necho 'Welcome to the distribution'\n");
  }
  void TearDown() override { ::unsetenv("FAKE_WSL_ROOT"); }
  std::string home() const { return root + "/homes/Ubuntu"; }
  std::string calls() const { return readFile(root + "/calls.log"); }
};

TEST_F(FakeWSL, ListsProbesAndTranslates) {
  auto list = client.Distros(Context());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Distro{"Ubuntu", "Running", 2, true, true}));
  EXPECT_EQ((*list)[1], (Distro{"Debian", "Stopped", 2, false, false}));

  auto id = client.Identity(Context(), "Ubuntu");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Home, home());
  EXPECT_EQ(id->Shell, "/bin/bash");
  EXPECT_FALSE(id->User.empty());

  auto tools = client.ProbeTools(Context(), "Ubuntu", {"claude", "codex"});
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ((*tools)[0], (Tool{"claude", home() + "/.local/bin/claude", "2.1.0 (Claude Code)"}));
  EXPECT_EQ((*tools)[1], (Tool{"codex", "", ""}));
  const std::string before = calls();
  EXPECT_EQ(client.ProbeTools(Context(), "Ubuntu", {"a b"}).error().message(), "bad-binary: 工具名 \"a b\" 不合法");
  EXPECT_TRUE(client.ProbeTools(Context(), "Ubuntu", {})->empty());
  EXPECT_EQ(calls(), before);

  auto host = client.HostAddressFor(Context(), "Ubuntu");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(*host, "172.20.0.1");

  auto path = client.ToWSLPath(Context(), "Ubuntu", "C:\\Users\\dev\\src");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/mnt/c/Users/dev/src");
  EXPECT_EQ(client.ToWSLPath(Context(), "Ubuntu", "C:\\a\nb").error().message(), "bad-path: 路径为空或含控制字符");
  auto bad = client.ToWSLPath(Context(), "Ubuntu", "relative");
  EXPECT_EQ(bad.error().message(), "exit status 1: wslpath: relative: Invalid argument");

  auto [reach, err] = client.Reachability(Context(), "Ubuntu", "http://127.0.0.1:1");
  EXPECT_FALSE(err);
  EXPECT_EQ(reach, (Reach{"unreachable", "connect-failed"}));

  // A script run starts a stopped distribution, as WSL does.
  ASSERT_TRUE(client.Identity(Context(), "Debian"));
  EXPECT_EQ(*client.RunningDistros(Context()), (std::set<std::string>{"debian", "ubuntu"}));
}

TEST_F(FakeWSL, GermanListAndMirroredMode) {
  writeFile(root + "/lang", "de\n");
  auto list = client.Distros(Context());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].State, "Wird ausgeführt");

  writeFile(root + "/win/.wslconfig", utf16("[wsl2]\r\nnetworkingMode=mirrored\r\n", true));
  client.Getenv = [&](std::string_view n) { return n == "USERPROFILE" ? root + "/win" : std::string(); };
  EXPECT_EQ(client.NetworkMode(Context()), "mirrored");
  const std::string before = calls();
  EXPECT_EQ(*client.HostAddressFor(Context(), "Ubuntu"), "127.0.0.1");
  EXPECT_EQ(calls(), before);
}

TEST_F(FakeWSL, ApplyAndRemoveKeepTheFileAndItsBackup) {
  const std::string original = readFile(home() + "/.profile");
  auto block = ProfileBlock("Ubuntu", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:19090"}, {"Q", "it's"}});
  ASSERT_TRUE(block);
  client.Now = [] { return Time::FromUnix(1772600000); };

  auto applied = client.ApplyProfile(Context(), "Ubuntu", *block);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->Changed);
  EXPECT_EQ(applied->ProfilePath, home() + "/.profile");
  ASSERT_TRUE(HasPrefix(applied->BackupPath, home() + "/.profile.kavra-deck.bak."));
  EXPECT_EQ(readFile(applied->BackupPath), original);
  EXPECT_EQ(readFile(home() + "/.profile"), UpsertBlock(original, *block));
  EXPECT_FALSE(fs::exists(home() + "/.profile.kavra-deck.tmp"));

  // The shell reads the values back as written.
  auto echoed = client.runScript(Context(), std::chrono::seconds(10), "Ubuntu",
                                 "printf '\\n%s\\n%s\\n%s\\n' __KAVRA_WSL_BEGIN__ \"$Q\" __KAVRA_WSL_END__\n");
  ASSERT_TRUE(echoed.answer);
  EXPECT_EQ(*echoed.answer, "it's");

  auto again = client.ApplyProfile(Context(), "Ubuntu", *block);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->BackupPath, "");

  auto removed = client.RemoveProfile(Context(), "Ubuntu");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->Changed);
  EXPECT_EQ(readFile(home() + "/.profile"), original);
  EXPECT_FALSE(client.RemoveProfile(Context(), "Ubuntu")->Changed);

  EXPECT_EQ(client.ApplyProfile(Context(), "Ubuntu", "export A=1").error().message(),
            "bad-block: 区块必须由 ProfileBlock 生成");
}

TEST_F(FakeWSL, MissingLinkedLargeAndChangedProfiles) {
  auto block = *ProfileBlock("Debian", {{"A", "1"}});
  const std::string dhome = root + "/homes/Debian";

  // No ~/.profile: created with the block, no backup, private mode.
  auto created = client.ApplyProfile(Context(), "Debian", block);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->BackupPath, "");
  EXPECT_EQ(readFile(dhome + "/.profile"), block + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dhome + "/.profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link stays a link; its target takes the new content.
  fs::remove(dhome + "/.profile");
  writeFile(dhome + "/dotfiles/profile", "umask 022\n");
  fs::create_symlink(dhome + "/dotfiles/profile", dhome + "/.profile");
  auto linked = client.ApplyProfile(Context(), "Debian", block);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_TRUE(fs::is_symlink(dhome + "/.profile"));
  EXPECT_EQ(readFile(dhome + "/dotfiles/profile"), "umask 022\n\n" + block + "\n");
  EXPECT_EQ(readFile(linked->BackupPath), "umask 022\n");

  // Exactly the limit may be changed; one byte more may not.
  fs::remove(dhome + "/.profile");
  writeFile(dhome + "/.profile", std::string(10240 - block.size() - 3, '#') + "\n");
  EXPECT_TRUE(client.ApplyProfile(Context(), "Debian", block));
  writeFile(dhome + "/.profile", std::string(10240, '#') + "\n");
  EXPECT_EQ(client.ApplyProfile(Context(), "Debian", block).error().message(),
            "too-large: ~/.profile 超过 10240 字节,请手动添加");

  // Someone else writes between the read and the write: theirs stays.
  writeFile(dhome + "/.profile", "mine\n");
  writeFile(root + "/change-before-write", "");
  EXPECT_EQ(client.ApplyProfile(Context(), "Debian", block).error().message(),
            "conflict: ~/.profile 在预览之后被改动过,请重新打开接入方法再写入");
  EXPECT_EQ(readFile(dhome + "/.profile"), "mine\n# changed by another editor\n");
}

}  // namespace
}  // namespace deck::wslenv

#include "dlengine/launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlengine/errors.h"

namespace deck::dlengine {
namespace {

TEST(EngineLaunchTest, MapProxySettingsTable) {
  struct Case {
    const char* name;
    netproxy::Settings in;
    StringMap want;  // only the keys that matter; the rest must be empty
  };
  const std::vector<Case> cases = {
      {"SOCKS5H in capitals with credentials and an IPv6 host",
       {true, "SOCKS5H://u:p@[::1]:1080", "localhost", ""},
       {{"proxy_mode", "manual"}, {"proxy_type", "socks5"}, {"proxy_host", "::1"}, {"proxy_port", "1080"},
        {"proxy_username", "u"}, {"proxy_password", "p"}, {"proxy_no_list", "localhost"}}},
      {"http without a port", {true, "  http://proxy.lan  ", "", ""},
       {{"proxy_mode", "manual"}, {"proxy_type", "http"}, {"proxy_host", "proxy.lan"}}},
      {"https with a user and no password", {true, "https://only@p.example:8443", "", ""},
       {{"proxy_mode", "manual"}, {"proxy_type", "https"}, {"proxy_host", "p.example"}, {"proxy_port", "8443"},
        {"proxy_username", "only"}}},
      {"ftp is not a proxy", {true, "ftp://p.example:21", "a,b", ""}, {{"proxy_mode", "none"}, {"proxy_no_list", "a,b"}}},
      {"disabled keeps the bypass list", {false, "http://p.example:8080", "*.lan", ""},
       {{"proxy_mode", "none"}, {"proxy_no_list", "*.lan"}}},
      {"blank URL", {true, "   ", "", ""}, {{"proxy_mode", "none"}}},
      {"no host", {true, "http://", "", ""}, {{"proxy_mode", "none"}}},
  };
  for (const auto& c : cases) {
    StringMap got = mapProxySettings(c.in);
    ASSERT_EQ(got.size(), 7u) << c.name;
    for (const auto& [k, v] : got) {
      auto it = c.want.find(k);
      EXPECT_EQ(v, it == c.want.end() ? "" : it->second) << c.name << " key " << k;
    }
  }
}

TEST(EngineLaunchTest, SeedHoldsTheFixedKeysAndNoCredentials) {
  StringMap seed = buildSeed({true, "socks5://user:secret@127.0.0.1:1080", "localhost", ""});
  EXPECT_EQ(seed.size(), 13u + 5u);
  EXPECT_EQ(seed.count("proxy_username"), 0u);
  EXPECT_EQ(seed.count("proxy_password"), 0u);
  EXPECT_EQ(seed["proxy_mode"], "manual");
  EXPECT_EQ(seed["auto_resume_on_start"], "true");
  EXPECT_EQ(seed["bt_enable_dht"], "true");
  EXPECT_EQ(seed["cdn_multi_enabled"], "0");
  EXPECT_EQ(fixedSeed().size(), 13u);

  testutil::TempDir dir("dl-seed");
  std::string path = JoinPath(dir.path(), "seed.json");
  ASSERT_TRUE(writeSeed(path, {{"b", "2"}, {"a", "1"}}).has_value());
  EXPECT_EQ(ReadFile(path).value_or(""), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *ReadFile(path);
  ASSERT_TRUE(writeSeed(path, seed).has_value());
  EXPECT_EQ(ReadFile(path).value_or("").find("secret"), std::string::npos);
}

TEST(EngineLaunchTest, PortsAndAccessKey) {
  auto fresh = resolvePort(0);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_GT(fresh->port, 0);
  EXPECT_FALSE(fresh->changed);
  auto kept = resolvePort(fresh->port);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->port, fresh->port);
  EXPECT_FALSE(kept->changed);

  // A port someone holds is given up, and that is a change.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int held = ntohs(a.sin_port);
  EXPECT_FALSE(probeBindFree(held));
  auto moved = resolvePort(held);
  ::close(fd);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(moved->port, held);
  EXPECT_TRUE(moved->changed);

  for (int i = 0; i < 20; ++i) {
    auto key = generateAccessKey();
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 40u);
    EXPECT_NE(key->find_first_of("0123456789"), std::string::npos);
    EXPECT_NE(key->find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
  }
  EXPECT_EQ(randomBase62(0).value_or("x"), "");
}

TEST(EngineLaunchTest, AgentEnvironmentInOrderWithoutInheritedEngineVariables) {
  testutil::TempDir dir("dl-env");
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", dir.path()}}));
  Paths p = NewPaths(JoinPath(dir.path(), "roaming"), JoinPath(dir.path(), "local"));
  std::vector<std::string> base = {"PATH=/usr/bin", "RAVOZIZU_TOKEN=stale", "RAVOZIZU=kept", "FLUXCLOUD_X=1",
                                   "ravozizu_lower=kept", "NOEQUALS"};
  auto env = buildAgentEnvFrom(base, p, 4100, 4200, "KEY1", "/s/seed.json", "/v/deck-dl-daemon", "zh-CN",
                               "\\\\.\\pipe\\kavra-relay");
  std::vector<std::string> want = {"PATH=/usr/bin",
                                   "RAVOZIZU=kept",
                                   "ravozizu_lower=kept",
                                   "NOEQUALS",
                                   "RAVOZIZU_EMBEDDED_HOST=kavra-deck",
                                   "RAVOZIZU_BIND=127.0.0.1:4100",
                                   "RAVOZIZU_TOKEN=KEY1",
                                   "RAVOZIZU_TOKEN_FORCE=1",
                                   "RAVOZIZU_AGENT_DATA_DIR=" + p.AgentDataDir,
                                   "RAVOZIZU_DATA_DIR=" + p.EngineDataDir,
                                   "RAVOZIZU_DAEMON_URL=ws://127.0.0.1:4200/rpc",
                                   "RAVOZIZU_DAEMON_BIN=/v/deck-dl-daemon",
                                   "RAVOZIZU_SAVE_DIR=" + JoinPath(dir.path(), "Downloads"),
                                   "RAVOZIZU_CONFIG_SEED=/s/seed.json",
                                   "RAVOZIZU_ANALYTICS=off",
                                   "RAVOZIZU_UPDATE_BASE_URL=http://127.0.0.1:9/",
                                   "FLUXCLOUD_BASE_URL=http://127.0.0.1:9/",
                                   "RAVOZIZU_LANG=en",
                                   "RAVOZIZU_NMH_PIPE=\\\\.\\pipe\\kavra-relay",
                                   "RUST_LOG=info"};
  EXPECT_EQ(env, want);

  auto bare = buildAgentEnvFrom({}, p, 1, 2, "K", "", "", "zh", "\\\\.\\pipe\\a/b");
  for (const auto& e : bare) {
    EXPECT_FALSE(e.starts_with("RAVOZIZU_DAEMON_BIN=") || e.starts_with("RAVOZIZU_CONFIG_SEED=") ||
                 e.starts_with("RAVOZIZU_NMH_PIPE="))
        << e;
  }
  EXPECT_NE(std::find(bare.begin(), bare.end(), "RAVOZIZU_LANG=zh"), bare.end());
}

TEST(EngineLaunchTest, DefaultSaveDirFollowsTheXdgDownloadFolder) {
  testutil::TempDir dir("dl-save");
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", dir.path()}}));
  EXPECT_EQ(defaultSaveDir(), JoinPath(dir.path(), "Downloads"));
  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(dir.path(), ".config/user-dirs.dirs"),
                                    "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fichiers\"\n",
                                    0644)
                  .has_value());
  EXPECT_EQ(defaultSaveDir(), JoinPath(dir.path(), "Fichiers"));
  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(dir.path(), ".config/user-dirs.dirs"),
                                    "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", 0644)
                  .has_value());
  EXPECT_EQ(defaultSaveDir(), "/data/dl");
}

TEST(EngineLaunchTest, LoopbackCheckTable) {
  struct Case {
    std::vector<std::string> env;
    std::string error;  // "" for none
  };
  const std::vector<Case> cases = {
      {{"RAVOZIZU_BIND=127.0.0.1:1", "RAVOZIZU_DAEMON_URL=ws://127.0.0.1:2/rpc"}, ""},
      {{"RAVOZIZU_BIND=0.0.0.0:1"}, "dlengine: RAVOZIZU_BIND \"0.0.0.0:1\" is not loopback-only"},
      {{"RAVOZIZU_BIND=localhost:1"}, "dlengine: RAVOZIZU_BIND \"localhost:1\" is not loopback-only"},
      {{"RAVOZIZU_BIND=127.0.0.1:1", "RAVOZIZU_DAEMON_URL=ws://10.0.0.1:2/rpc"},
       "dlengine: RAVOZIZU_DAEMON_URL \"ws://10.0.0.1:2/rpc\" is not loopback-only"},
      // Every entry counts, also a later repeat.
      {{"RAVOZIZU_BIND=127.0.0.1:1", "RAVOZIZU_BIND=[::]:1"}, "dlengine: RAVOZIZU_BIND \"[::]:1\" is not loopback-only"},
      {{"RAVOZIZU_BIND", "ravozizu_bind=0.0.0.0:1"}, ""},
  };
  for (const auto& c : cases) {
    auto r = assertLoopbackEnv(c.env);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  auto started = startAgent("/bin/true", {"RAVOZIZU_BIND=0.0.0.0:1"}, "", nullptr, nullptr, nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(ErrorKind(started.error()), kKindEngineConfig);
  EXPECT_NE(started.error().message().find("is not loopback-only"), std::string::npos);
  auto missing = startAgent("/nonexistent/deck-dl-agent", {}, "", nullptr, nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorKind(missing.error()), kKindSpawn);
}

TEST(EngineLaunchTest, StartHandsExactlyTheEnvironmentAndCopiesBothOutputs) {
  testutil::TempDir dir("dl-start");
  const std::string script = JoinPath(dir.path(), "fake-agent");
  // Prints its argument, one variable, what stdin holds and whether it leads
  // its own session (no controlling terminal), then its error line.
  ASSERT_TRUE(atomicfile::WriteFile(script,
                                    "#!/bin/sh\necho \"arg=$1 dup=$DUP cwd=$(pwd)\"\necho \"stdin=$(cat)\"\n"
                                    "echo \"dups=$(env | grep -c '^DUP=')\"\n"
                                    "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo session=own\n"
                                    "echo problem >&2\n",
                                    0755)
                  .has_value());
  auto out = newRotatingFile(JoinPath(dir.path(), "out.log"), kAgentLogMaxSize, kAgentLogBackups);
  auto err = newRotatingFile(JoinPath(dir.path(), "err.log"), kAgentLogMaxSize, kAgentLogBackups);
  ASSERT_TRUE(out && err);
  std::shared_ptr<rotatingFile> o = std::move(*out), e = std::move(*err);
  auto job = newEngineJob();
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE((*job)->Close().has_value());
  auto p = startAgent(script, {"PATH=/usr/bin:/bin", "DUP=first", "RAVOZIZU_BIND=127.0.0.1:1", "DUP=last"},
                      dir.path(), job->get(), o, e);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 0);
  // Waiting again gives the same answer.
  EXPECT_EQ((*p)->Wait()->exit_code, 0);
  std::string want = "arg=--server dup=last cwd=" + dir.path() + "\nstdin=\ndups=1\nsession=own\n";
  EXPECT_TRUE(testutil::PollUntil([&] { return ReadFile(o->Path()).value_or("") == want; }))
      << ReadFile(o->Path()).value_or("");
  // A closed job takes nothing: the start goes on and says so in the error log.
  std::string warn = Sprintf("[manager] warning: assigning agent pid %d to job object failed: ", (*p)->Pid());
  EXPECT_TRUE(testutil::PollUntil([&] {
    std::string text = ReadFile(e->Path()).value_or("");
    return text.starts_with(warn) && text.ends_with("\nproblem\n");
  })) << ReadFile(e->Path()).value_or("");
}

TEST(EngineLaunchTest, PidFileTable) {
  testutil::TempDir dir("dl-pid");
  std::string path = JoinPath(dir.path(), "agent.pid");
  EXPECT_FALSE(readPidFile(path).has_value());
  struct Case {
    std::string content;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{{" 4242 \n", 4242}, {"0", {}}, {"-5", {}}, {"abc", {}}, {"12x", {}}, {"", {}}}) {
    ASSERT_TRUE(atomicfile::WriteFile(path, c.content, 0644).has_value());
    EXPECT_EQ(readPidFile(path), c.want) << c.content;
  }
  ASSERT_TRUE(writePidFile(path, 777777).has_value());
  ASSERT_TRUE(writePidFile(path, 31).has_value());
  EXPECT_EQ(ReadFile(path).value_or(""), "31");
  EXPECT_EQ(processImagePath(::getpid()), ResolveLinks("/proc/self/exe").value_or("?"));
  EXPECT_FALSE(processImagePath(0).has_value());

  // A program deleted while it runs is still named by its path.
  const std::string copy = JoinPath(dir.path(), "sleeper");
  std::filesystem::copy_file("/bin/sleep", copy);
  platform::process::Command cmd;
  cmd.path = copy;
  cmd.args = {"60"};
  auto child = platform::process::Child::Start(cmd);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  EXPECT_EQ(processImagePath((*child)->pid()).value_or(""), copy);
  (*child)->KillTree();
  (void)(*child)->Wait();
  EXPECT_FALSE(processImagePath(999999999).has_value());
}

TEST(EngineLaunchTest, ProcessAndJobWithoutAProcess) {
  spawnedProcess none(nullptr);
  EXPECT_EQ(none.Pid(), 0);
  EXPECT_TRUE(none.Kill().has_value());
  auto job = newEngineJob();
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE((*job)->Close().has_value());
  EXPECT_TRUE((*job)->Close().has_value());
  EXPECT_TRUE((*job)->closed());
}

}  // namespace
}  // namespace deck::dlengine

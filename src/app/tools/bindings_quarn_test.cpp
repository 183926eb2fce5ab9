// Quarn's gateway credentials for a launched child and its terminal launch,
// with the terminal recorded instead of opened and the recorded start run
// for real under bash against a fake Quarn.
#include "app/tools/bindings_quarn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/services.h"
#include "app/tools/launch.h"
#include "app/tools/register.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"
#include "platform/winreg/winreg.h"

namespace deck::app {
namespace {

namespace proc = platform::process;

class QuarnLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_ = {{"HOME", home()}, {"APPDATA", tmp_.path() + "/roam"}, {"PATH", "/usr/bin:/bin"},
             {"KAVRA_QUARN_ROOT", tmp_.path() + "/nocheckout"}};
    apply();
    ASSERT_TRUE(MkdirAll(home(), 0755));
    launchLookPath = [this](std::string_view n) -> Result<std::string> {
      if (n == "quarn" && !onPath_.empty()) return onPath_;
      return Fail(Error("not found"));
    };
    terminalLookPath = [](std::string_view n) -> Result<std::string> {
      if (n == "x-terminal-emulator") return std::string("/fake/x-terminal-emulator");
      return Fail(Error("not found"));
    };
    terminalStart = [this](const proc::Command& c) -> Result<int> {
      started_.push_back(c);
      return 4242;
    };
  }
  void TearDown() override {
    launchLookPath = savedLook_;
    terminalLookPath = savedTLook_;
    terminalStart = savedTStart_;
  }
  // The old lookup goes back before the new one is set.
  void apply() {
    env_.reset();
    env_.emplace(SetEnvLookupForTest(EnvFromMap(vars_)));
  }
  std::string home() const { return tmp_.path() + "/my home"; }
  void write(const std::string& path, const std::string& text, bool exec = false) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755));
    std::ofstream(path, std::ios::binary) << text;
    if (exec) {
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
  }
  void settings(const std::string& text) { write(home() + "/.quarn/settings.json", text); }
  static std::string envValue(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        return e.substr(name.size() + 1);
      }
    }
    return "<unset>";
  }

  testutil::TempDir tmp_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<EnvLookupRestore> env_;
  std::string onPath_;
  std::vector<proc::Command> started_;
  decltype(launchLookPath) savedLook_ = launchLookPath;
  decltype(terminalLookPath) savedTLook_ = terminalLookPath;
  decltype(terminalStart) savedTStart_ = terminalStart;
};

TEST_F(QuarnLaunchTest, ChildEnvironmentFromVariablesAndSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string file;  // settings.json, empty: none
    std::vector<std::string> want;
  } cases[] = {
      {"nothing known: only the control url", {{"QUARN_CONTROL_URL", " http://127.0.0.1:7 "}}, "",
       {"QUARN_CONTROL_URL=http://127.0.0.1:7"}},
      {"url from the variable, key from the file, default model",
       {{"KAVRA_GATEWAY_URL", " http://127.0.0.1:19090 "}},
       R"({"env":{"QUARN_BASE_URL":"http://other","QUARN_API_KEY":"sk-file"}})",
       {"QUARN_BASE_URL=http://127.0.0.1:19090", "ANTHROPIC_BASE_URL=http://127.0.0.1:19090", "QUARN_API_KEY=sk-file",
        "ANTHROPIC_AUTH_TOKEN=sk-file", "ANTHROPIC_API_KEY=sk-file", "ANTHROPIC_MODEL=glm-4-flash",
        "QUARN_MODEL=glm-4-flash"}},
      {"the settings' model", {},
       R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"k","QUARN_MODEL":"kimi"}})",
       {"QUARN_BASE_URL=u", "ANTHROPIC_BASE_URL=u", "QUARN_API_KEY=k", "ANTHROPIC_AUTH_TOKEN=k", "ANTHROPIC_API_KEY=k",
        "ANTHROPIC_MODEL=kimi", "QUARN_MODEL=kimi"}},
      {"unreadable settings are ignored", {{"KAVRA_GATEWAY_KEY", "kk"}}, "{broken",
       {"QUARN_API_KEY=kk", "ANTHROPIC_AUTH_TOKEN=kk", "ANTHROPIC_API_KEY=kk", "ANTHROPIC_MODEL=glm-4-flash",
        "QUARN_MODEL=glm-4-flash"}},
  };
  for (const auto& c : cases) {
    ::unlink((home() + "/.quarn/settings.json").c_str());
    if (!c.file.empty()) settings(c.file);
    auto vars = vars_;
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto restore = SetEnvLookupForTest(EnvFromMap(vars));
    EXPECT_EQ(quarnGatewayChildEnv(), c.want) << c.name;
    const auto creds = quarnGatewayCreds();
    EXPECT_EQ(bool(quarnNeedConnectErr()), creds.base_url.empty() || creds.key.empty()) << c.name;
  }
}

TEST_F(QuarnLaunchTest, RefusalsComeBeforeAnyTerminal) {
  struct Case {
    std::string name;
    bool installed, connected;
    std::string cwd;
    std::string want_prefix;
  } cases[] = {
      {"not installed and not connected: not-found first", false, false, "", "not-found: quarn 还没装好"},
      {"installed, not connected", true, false, "", "need-connect: 还没接入公司网关"},
      {"relative folder", true, true, "rel", "bad-cwd:"},
      {"folder with a quote", true, true, "/tmp/it's", "bad-cwd:"},
  };
  for (const auto& c : cases) {
    onPath_ = c.installed ? "/opt/q/quarn" : "";
    ::unlink((home() + "/.quarn/settings.json").c_str());
    if (c.connected) settings(R"({"env":{"QUARN_BASE_URL":"http://127.0.0.1:19090","QUARN_API_KEY":"k"}})");
    auto r = LaunchToolInTerminalAt("quarn", c.cwd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasPrefix(r.error().message(), c.want_prefix)) << c.name << ": " << r.error().message();
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(QuarnLaunchTest, KeyReachesQuarnOnlyThroughTheEnvironment) {
  const std::string key = "sk-deck-\"q'&echo owned|cat>x";
  // A user variable of the same name must not replace the gateway's key;
  // other user variables still reach the tool.
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString("Environment", "QUARN_API_KEY", "sk-user-old"));
  ASSERT_TRUE(platform::winreg::CurrentUser().SetString("Environment", "MY_FLAG", "on"));
  settings(R"({"env":{"QUARN_BASE_URL":"http://127.0.0.1:19090","QUARN_API_KEY":"sk-deck-\"q'&echo owned|cat>x"}})");
  // A fake Quarn that reports what it was given.
  const std::string out = tmp_.path() + "/seen";
  onPath_ = tmp_.path() + "/q bin/quarn";
  write(onPath_, "#!/bin/sh\nprintf '%s\\n' \"$QUARN_API_KEY\" \"$ANTHROPIC_AUTH_TOKEN\" \"$ANTHROPIC_MODEL\" >'" + out + "'\n",
        true);
  ASSERT_TRUE(LaunchQuarnInTerminal(""));
  ASSERT_EQ(started_.size(), 1u);
  const proc::Command& c = started_[0];
  EXPECT_EQ(c.path, "/fake/x-terminal-emulator");
  EXPECT_EQ(c.dir, home());  // no folder given: the home folder
  for (const auto& a : c.args) {
    EXPECT_EQ(a.find("owned"), std::string::npos) << a;
  }
  ASSERT_TRUE(c.env);
  EXPECT_EQ(envValue(*c.env, "QUARN_API_KEY"), key);
  EXPECT_EQ(envValue(*c.env, "ANTHROPIC_API_KEY"), key);
  EXPECT_EQ(envValue(*c.env, "QUARN_MODEL"), "glm-4-flash");

  // The launch script names the variables, never the key.
  ASSERT_GE(c.args.size(), 4u);
  const std::string payload = c.args.back();
  const auto q1 = payload.find('\''), q2 = payload.find('\'', q1 + 1);
  ASSERT_NE(q2, std::string::npos) << payload;
  const std::string script = payload.substr(q1 + 1, q2 - q1 - 1);
  const std::string body = ReadFile(script).value_or("");
  EXPECT_EQ(body.find("owned"), std::string::npos) << body;
  EXPECT_EQ(body.find("sk-user-old"), std::string::npos) << body;
  EXPECT_NE(body.find("export MY_FLAG='on'"), std::string::npos) << body;
  EXPECT_NE(body.find("'" + onPath_ + "'"), std::string::npos) << body;  // the path with a blank, quoted

  // What the terminal's shell would run: the key arrives whole and runs nothing.
  auto copy_env = *c.env;
  for (auto& e : copy_env) {
    if (HasPrefix(e, "QUARN_API_KEY=")) e = "QUARN_API_KEY=replaced-by-a-profile";  // the carried copy still wins
  }
  proc::Command run;
  run.path = "/bin/bash";
  run.args = {"-c", payload.substr(0, payload.find("; exec bash"))};
  run.env = copy_env;
  run.dir = tmp_.path();
  run.timeout = std::chrono::seconds(20);
  auto done = proc::Run(run);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0) << done->stdout_data << done->stderr_data;
  EXPECT_EQ(ReadFile(out).value_or(""), key + "\n" + key + "\nglm-4-flash\n");
  EXPECT_FALSE(Exists(tmp_.path() + "/x"));
  EXPECT_EQ(done->stdout_data.find("owned\n"), std::string::npos) << done->stdout_data;
}

TEST_F(QuarnLaunchTest, FromSourceRunsThroughBun) {
  vars_["KAVRA_GATEWAY_URL"] = "http://127.0.0.1:19090";
  vars_["KAVRA_GATEWAY_KEY"] = "k";
  apply();
  // Only Bun's shim is there; a folder at an earlier candidate does not count.
  ASSERT_TRUE(MkdirAll(home() + "/.local/bin/quarn", 0755));
  write(home() + "/.bun/bin/quarn", "", true);
  const std::string work = tmp_.path() + "/work";
  ASSERT_TRUE(MkdirAll(work, 0755));
  ASSERT_TRUE(LaunchQuarnInTerminal(work));
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].dir, work);
  const std::string payload = started_[0].args.back();
  const auto q1 = payload.find('\''), q2 = payload.find('\'', q1 + 1);
  const std::string body = ReadFile(payload.substr(q1 + 1, q2 - q1 - 1)).value_or("");
  EXPECT_NE(body.find("\nbun run '" + home() + "/.bun/bin/quarn'\n"), std::string::npos) << body;

  const auto cands = quarnSourceCandidates();
  ASSERT_GE(cands.size(), 3u);
  EXPECT_EQ(cands.front(), tmp_.path() + "/nocheckout/bin/quarn.js");
  EXPECT_EQ(cands.back(), home() + "/.bun/bin/quarn");
}

TEST_F(QuarnLaunchTest, ConfigureTrimsAndSettingsPathFollowsTheVariable) {
  ASSERT_TRUE(ConfigureQuarnGateway("  http://127.0.0.1:19090 \n", " sk-deck-x "));
  const std::string text = ReadFile(home() + "/.quarn/settings.json").value_or("");
  EXPECT_NE(text.find("\"QUARN_API_KEY\": \"sk-deck-x\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"QUARN_BASE_URL\": \"http://127.0.0.1:19090\""), std::string::npos) << text;
  vars_["QUARN_CONFIG_DIR"] = "rel/dir";
  apply();
  EXPECT_EQ(*QuarnSettingsPath(), "rel/dir/settings.json");
}

// The connect from the Quarn card is journalled with its address, never the key.
TEST_F(QuarnLaunchTest, ConnectIsJournalledWithoutTheKey) {
  Services core;
  auto journal = audit::NewJournal(tmp_.path() + "/data");
  ASSERT_TRUE(journal);
  core.auditJournal = std::move(*journal);
  SetCore(&core);
  bind::BindingTable table;
  ASSERT_TRUE(RegisterQuarnBindings(table));
  ASSERT_TRUE(table.Call("ConfigureQuarnGateway", bind::Json::array({" http://127.0.0.1:19090 ", "sk-deck-secret"})));
  auto entries = core.auditJournal->List(0, audit::Filter{});
  SetCore(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "tool.gateway.connect");
  EXPECT_EQ(entries[0].target, "quarn");
  EXPECT_EQ(entries[0].outcome, "ok");
  EXPECT_EQ((*entries[0].after)["baseUrl"], "http://127.0.0.1:19090");
  EXPECT_EQ(audit::EntryToJSON(entries[0]).dump().find("sk-deck-secret"), std::string::npos);
}

}  // namespace
}  // namespace deck::app

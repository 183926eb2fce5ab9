#include <gtest/gtest.h>

#include "sysprofile/fakes_test_util.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {
namespace {

using testing::Fixture;
using testing::Sz;

const std::string kKey51 = "sk-proj" + std::string("Q7fZ2mK9xL4pT8vB3nR6wY1cH5jD0gS2eA7uQ3kP9zX4");
constexpr std::string_view kMachineKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

EnvVars RunEnvVars(Fixture& fx) {
  auto pc = fx.ctx();
  auto r = probeEnvVars(Context(), *pc);
  EXPECT_FALSE(r.err);
  Profile p;
  r.apply(p);
  return p.EnvVars;
}

const EnvVar* Find(const EnvVars& ev, std::string_view name) {
  for (const auto& v : ev.Vars) {
    if (v.Name == name) return &v;
  }
  return nullptr;
}

TEST(EnvVarsProbe, Categories) {
  struct Case {
    std::string name, category;
  };
  for (const auto& c : std::vector<Case>{{"HTTPS_PROXY", "proxy"},
                                         {"no_proxy", "proxy"},
                                         {"OPENAI_API_KEY", "ai"},
                                         {"GOOGLE_API_KEY", "ai"},
                                         {"anthropic_base_url", "ai"},
                                         {"ARK_API_KEY", "ai"},
                                         {"GOPATH", "path"},  // before the runtime prefixes
                                         {"PSModulePath", "path"},
                                         {"LD_LIBRARY_PATH", "path"},
                                         {"GITHUB_TOKEN", "ci"},
                                         {"RUNNER_OS", "ci"},
                                         {"ci", "ci"},
                                         {"JENKINS_URL", "ci"},
                                         {"PROCESSOR_ARCHITECTURE", "system"},
                                         {"USERNAME", "system"},
                                         {"LANG", "system"},
                                         {"GIT_AUTHOR_EMAIL", "system"},
                                         {"GOROOT", "runtime"},
                                         {"JAVA_HOME", "runtime"},
                                         {"VIRTUAL_ENV", "runtime"},
                                         {"MSYSTEM", "runtime"},
                                         {"GOOGLE_APPLICATION_CREDENTIALS", "other"},  // GO does not count for GOOGLE
                                         {"EDITOR", "other"}}) {
    EXPECT_EQ(envCategory(c.name), c.category) << c.name;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(aiAffects("OPENAI_BASE_URL"), (V{"codex", "aider", "opencode"}));
  EXPECT_EQ(aiAffects("azure_openai_key"), (V{"codex"}));  // row 4 before row 5
  EXPECT_EQ(aiAffects("GOOGLE_CLOUD_PROJECT"), (V{"gemini"}));
  EXPECT_EQ(aiAffects("GOOGLE_CLOUD_PROJECT_ID"), V{});  // an exact row
  EXPECT_EQ(aiAffects("HF_TOKEN"), (V{"huggingface"}));
  EXPECT_EQ(aiAffects("DEEPSEEK_API_KEY"), (V{"aider", "opencode"}));
  EXPECT_EQ(aiAffects("PATH"), V{});
}

TEST(EnvVarsProbe, ValuesMaskedSortedAndScoped) {
  Fixture fx;
  fx.tree.Mkdir("/usr/bin");
  fx.tree.Mkdir("/opt/tools");
  fx.environ = {"zeta=1",
                "PATH=/usr/bin:/opt/tools:/opt/tools/:/nowhere",
                "OPENAI_API_KEY=" + kKey51,
                "OPENAI_BASE_URL=https://api.example.com/v1",
                "ANTHROPIC_BASE_URL=https://u:hunter2@gw.example.com",
                "GITHUB_TOKEN=ghp_short",
                "GOOGLE_APPLICATION_CREDENTIALS=/home/u/key.json",
                "X_AUTH=true",
                "HTTP_PROXY=u:pw@127.0.0.1:7891",
                "GIT_AUTHOR_EMAIL=me@example.com",
                "EMAIL=me@example.com",
                "NOTE=see https://h/?token=abcdefghijklmnopq",
                "USER=u",
                "Shared=from-env"};
  fx.reg->Set(HKCU, "Environment", "USER", Sz("u"));
  fx.reg->Set(HKCU, "Environment", "NEW_USER_VAR", Sz("later"));
  fx.reg->Set(HKCU, "Environment", "Path", Sz("/opt/tools"));  // the user's own PATH folders
  fx.reg->Set(HKLM, std::string(kMachineKey), "Shared", Sz("x"));
  fx.reg->Set(HKLM, std::string(kMachineKey), "NEW_USER_VAR", Sz("machine"));
  fx.reg->Set(HKLM, std::string(kMachineKey), "MACHINE_ONLY", Sz("m"));
  fx.reg->Set(HKLM, std::string(kMachineKey), "shared", Sz("other case"));  // Linux names compare exactly
  const EnvVars ev = RunEnvVars(fx);

  std::vector<std::string> names;
  for (const auto& v : ev.Vars) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ANTHROPIC_BASE_URL", "EMAIL", "GITHUB_TOKEN", "GIT_AUTHOR_EMAIL",
                                             "GOOGLE_APPLICATION_CREDENTIALS", "HTTP_PROXY", "NOTE", "OPENAI_API_KEY",
                                             "OPENAI_BASE_URL", "PATH", "Shared", "USER", "X_AUTH", "zeta"}));
  EXPECT_EQ(ev.Total, 14);

  const EnvVar* key = Find(ev, "OPENAI_API_KEY");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Category, "ai");
  EXPECT_TRUE(key->IsSecret);
  EXPECT_EQ(key->Masked, "sk-\xE2\x80\xA6(51)");
  EXPECT_EQ(key->Value, "");
  EXPECT_EQ(key->Length, 51);
  EXPECT_EQ(key->Affects, (std::vector<std::string>{"codex", "aider", "opencode"}));
  EXPECT_EQ(key->Scope, "process");

  EXPECT_EQ(Find(ev, "OPENAI_BASE_URL")->Value, "https://api.example.com/v1");
  EXPECT_FALSE(Find(ev, "OPENAI_BASE_URL")->IsSecret);
  EXPECT_EQ(Find(ev, "ANTHROPIC_BASE_URL")->Value, "https://u:***@gw.example.com");
  EXPECT_EQ(Find(ev, "HTTP_PROXY")->Value, "u:***@127.0.0.1:7891");  // no scheme, still masked
  EXPECT_EQ(Find(ev, "NOTE")->Value, "see https://h/?token=abcdefghijklmnopq");  // no URL as a whole
  EXPECT_EQ(Find(ev, "EMAIL")->Value, "me@example.com");  // through the URL masking, unchanged
  EXPECT_TRUE(Find(ev, "EMAIL")->Personal);
  // A personal variable whose name holds AUTH is secret as well.
  EXPECT_TRUE(Find(ev, "GIT_AUTHOR_EMAIL")->Personal);
  EXPECT_EQ(Find(ev, "GIT_AUTHOR_EMAIL")->Masked, "me@\xE2\x80\xA6(14)");
  EXPECT_TRUE(Find(ev, "GITHUB_TOKEN")->IsSecret);
  EXPECT_EQ(Find(ev, "GITHUB_TOKEN")->Masked, "***(9)");
  EXPECT_EQ(Find(ev, "GITHUB_TOKEN")->Category, "ci");
  EXPECT_TRUE(Find(ev, "GOOGLE_APPLICATION_CREDENTIALS")->IsSecret);
  EXPECT_EQ(Find(ev, "GOOGLE_APPLICATION_CREDENTIALS")->Category, "other");
  EXPECT_FALSE(Find(ev, "X_AUTH")->IsSecret);
  EXPECT_EQ(Find(ev, "X_AUTH")->Value, "true");
  EXPECT_EQ(Find(ev, "USER")->Scope, "user");
  EXPECT_EQ(Find(ev, "PATH")->Scope, "user");
  EXPECT_EQ(Find(ev, "Shared")->Scope, "system");
  EXPECT_EQ(Find(ev, "zeta")->Scope, "process");

  ASSERT_EQ(ev.AIOverrides.size(), 3u);
  EXPECT_EQ(ev.AIOverrides[0].Name, "ANTHROPIC_BASE_URL");
  EXPECT_EQ(ev.AIOverrides[0].Value, "https://u:***@gw.example.com");
  EXPECT_EQ(ev.AIOverrides[1].Name, "OPENAI_API_KEY");
  EXPECT_TRUE(ev.AIOverrides[1].IsSecret);
  EXPECT_EQ(ev.AIOverrides[1].Masked, "sk-\xE2\x80\xA6(51)");
  EXPECT_EQ(ev.AIOverrides[1].Value, "");

  // Defined for the user or the machine but not in this process; a machine
  // variable the user also defines is listed once.
  EXPECT_EQ(ev.PendingRestart, (std::vector<std::string>{"MACHINE_ONLY", "NEW_USER_VAR", "shared"}));

  ASSERT_EQ(ev.Path.size(), 4u);
  EXPECT_TRUE(ev.Path[0].Exists);
  EXPECT_FALSE(ev.Path[1].Duplicate);
  EXPECT_TRUE(ev.Path[2].Duplicate);  // the same folder with a trailing slash
  EXPECT_EQ(ev.Path[2].Dir, "/opt/tools/");
  EXPECT_FALSE(ev.Path[3].Exists);
  EXPECT_FALSE(ev.Path[3].Duplicate);
}

TEST(EnvVarsProbe, WindowsNamesIgnoreCase) {
  Fixture fx;
  fx.goos = "windows";
  auto fs = std::make_shared<testing::MapFS>();
  fs->dirs["C:\\Tools"] = {};
  fx.fs = fs;
  fx.environ = {"Path=C:\\Tools;c:\\tools\\;C:\\Missing", "openai_api_key=x", "Temp=C:\\T"};
  fx.reg->Set(HKCU, "Environment", "OPENAI_API_KEY", Sz("x"));
  fx.reg->Set(HKCU, "Environment", "Later", Sz("y"));
  fx.reg->Set(HKLM, std::string(kMachineKey), "TEMP", Sz("C:\\T"));
  fx.reg->Set(HKLM, std::string(kMachineKey), "later", Sz("z"));
  const EnvVars ev = RunEnvVars(fx);
  EXPECT_EQ(Find(ev, "openai_api_key")->Scope, "user");
  EXPECT_EQ(Find(ev, "Temp")->Scope, "system");
  EXPECT_EQ(Find(ev, "Temp")->Category, "system");
  EXPECT_EQ(ev.PendingRestart, (std::vector<std::string>{"Later"}));
  ASSERT_EQ(ev.Path.size(), 3u);
  EXPECT_TRUE(ev.Path[0].Exists);
  EXPECT_TRUE(ev.Path[1].Duplicate);  // other case and a trailing backslash
  EXPECT_FALSE(ev.Path[2].Exists);
}

TEST(EnvVarsProbe, NoRegistryKeysMeanProcessScopeAndNothingPending) {
  Fixture fx;
  fx.environ = {"A=1"};
  const EnvVars ev = RunEnvVars(fx);
  ASSERT_EQ(ev.Vars.size(), 1u);
  EXPECT_EQ(ev.Vars[0].Scope, "process");
  EXPECT_TRUE(ev.PendingRestart.empty());
  EXPECT_TRUE(ev.Path.empty());
}

}  // namespace
}  // namespace deck::sysprofile

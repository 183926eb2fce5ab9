/*
 * Runs the engine against real files in a temporary home and checks which files it finds, what it
 * detects at given versions, and the plans it makes. The tests write a configuration, call the
 * engine, and compare the returned records, with the expected rule IDs and messages spelled out.
 * They rely on the built-in rule table except where one case swaps in its own. Planning is also
 * checked to leave the disk alone, and CheckFresh is tried on files that appear, change or vanish
 * after a plan was made.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "compat/fixture_test.h"

namespace deck::compat {
namespace {

using EngineTest = EngineFixture;

// Trips two automatic rules at once: the table redefines the reserved provider ID "openai", and
// its wire_api is "chat". The leading "# mine" lets the migration test see that user comments
// survive.
constexpr const char* kChatOpenAI =
    "# mine\nmodel_provider = \"openai\"\n\n[model_providers.openai]\nname = \"Mine\"\n"
    "base_url = \"https://relay.example/v1\"\nwire_api = \"chat\"\n";

// Joins rule and applicability, as in "codex.wire-api-chat:maybe", so one comparison covers the
// hits, their order and the version verdict.
std::vector<std::string> ruleIDs(const std::vector<Finding>& fs) {
  std::vector<std::string> ids;
  for (const auto& f : fs) ids.push_back(f.RuleID + ":" + f.Applies);
  return ids;
}

TEST_F(EngineTest, ConfigFilesOfEachTool) {
  write(codexHome() + "/work.config.toml", "model = 'x'\n");
  // Ends in .toml but not in .config.toml, so it must stay out of the expected map.
  write(codexHome() + "/notes.toml", "");
  auto codex = eng_.ConfigFiles("codex");
  EXPECT_EQ(codex, (std::map<std::string, std::string>{{"config.toml", config()},
                                                      {"work.config.toml", codexHome() + "/work.config.toml"}}));
  auto gemini = eng_.ConfigFiles("gemini");
  EXPECT_EQ(gemini.at(".env"), tmp_.path() + "/.gemini/.env");
  EXPECT_EQ(gemini.at("settings.json"), tmp_.path() + "/.gemini/settings.json");
  // A tool the engine has no branch for yields no files until OtherConfigPath is set; after that
  // the key is the base name of the path it returns.
  EXPECT_TRUE(eng_.ConfigFiles("aider").empty());
  eng_.OtherConfigPath = [this](std::string_view) { return tmp_.path() + "/.aider.conf.yml"; };
  EXPECT_EQ(eng_.ConfigFiles("aider").count(".aider.conf.yml"), 1u);

  // CODEX_HOME moves the whole set.
  eng_.Getenv = EnvFromMap({{"CODEX_HOME", tmp_.path() + "/elsewhere"}});
  EXPECT_EQ(eng_.ConfigFiles("codex").at("config.toml"), tmp_.path() + "/elsewhere/config.toml");
}

TEST_F(EngineTest, DetectAndUpcomingFollowTheVersions) {
  write(config(), kChatOpenAI);
  // One file under three versions: certainly affected, uncertain, and not yet affected. The same
  // text gives two findings, two "maybe" findings, and none.
  struct Case {
    std::string version;
    std::vector<std::string> want;
  } cases[] = {
      {"0.146.0", {"codex.wire-api-chat:yes", "codex.reserved-provider-id:yes"}},
      {"0.100.0", {"codex.wire-api-chat:maybe", "codex.reserved-provider-id:maybe"}},
      {"0.39.0", {}},
  };
  for (const auto& c : cases) {
    auto got = eng_.Detect("codex", c.version);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ruleIDs(*got), c.want) << c.version;
    for (const auto& f : *got) EXPECT_EQ(f.Path, config());
  }
  struct Up {
    std::string from, to;
    // The third pair starts from a "maybe" version: both findings count as about to apply, not as
    // already present. In the second pair both rules are already certain at 0.146.0, so nothing
    // new is reported.
    size_t will, already;
  } ups[] = {{"0.39.0", "0.146.0", 2, 0}, {"0.146.0", "0.147.0", 0, 2}, {"0.100.0", "0.146.0", 2, 0}};
  for (const auto& u : ups) {
    auto got = eng_.Upcoming("codex", u.from, u.to);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->willApply.size(), u.will) << u.from << "->" << u.to;
    EXPECT_EQ(got->alreadyPresent.size(), u.already) << u.from << "->" << u.to;
  }
  // A file that exists but cannot be read stops the read.
  ::chmod(config().c_str(), 0);
  // A process running as root can read a file whatever its mode, so the failure is only checked
  // when the chmod really took the access away.
  if (!ReadFile(config())) {
    auto err = eng_.Detect("codex", "0.146.0");
    ASSERT_FALSE(err.has_value());
    EXPECT_NE(err.error().message().find("读取 " + config() + " 失败 / read: "), std::string::npos);
  }
}

TEST_F(EngineTest, CodexMigrationFixesAndIsCheckedAgain) {
  write(config(), kChatOpenAI);
  auto m = eng_.PlanMigration("codex", "0.146.0");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Blocked, "");
  // Sorted by ID, so the reserved-provider rule comes first here although detection reports the
  // wire_api rule first.
  EXPECT_EQ(m->Fixed, (std::vector<std::string>{"codex.reserved-provider-id", "codex.wire-api-chat"}));
  EXPECT_TRUE(m->Manual.empty());
  ASSERT_TRUE(m->Plan.has_value());
  EXPECT_EQ(m->Plan->Intent, "compat-migrate");
  EXPECT_EQ(m->Plan->Description, "修复 codex 配置与新版本的不兼容 / fix codex config for the new version");
  EXPECT_EQ(m->Plan->ID.size(), 36u);
  // In the 36-character text form of a UUID, index 14 opens the third group and holds the version
  // digit.
  EXPECT_EQ(m->Plan->ID[14], '4');
  ASSERT_EQ(m->Plan->Changes.size(), 1u);
  const auto& c = m->Plan->Changes[0];
  EXPECT_EQ(c.Kind, "update");
  EXPECT_EQ(c.Mode, 0600u);
  EXPECT_EQ(c.Before, kChatOpenAI);
  EXPECT_NE(c.After.find("# mine\n"), std::string::npos) << "comments stay";
  EXPECT_NE(c.After.find("wire_api = \"responses\""), std::string::npos);
  EXPECT_EQ(c.After.find("[model_providers.openai]"), std::string::npos);
  EXPECT_FALSE(c.UnifiedDiff.empty());
  EXPECT_EQ(m->Plan->SideEffects, m->Notes);
  // Planning wrote nothing.
  EXPECT_EQ(read(config()), kChatOpenAI);

  // Nothing to fix, or only the manual kind: no plan, no block.
  write(config(), "model = \n[x\n");
  // Text that does not parse as TOML yields a manual finding only, so planning returns before the
  // fixer is called and Blocked stays empty.
  auto broken = eng_.PlanMigration("codex", "0.146.0");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->Plan.has_value());
  EXPECT_EQ(broken->Blocked, "");
  ASSERT_EQ(broken->Manual.size(), 1u);
  EXPECT_EQ(broken->Manual[0].RuleID, "codex.config-unparseable");
  ::unlink(config().c_str());
  // With config.toml gone the engine reads it as absent, not as an error, and has nothing to
  // report.
  auto none = eng_.PlanMigration("codex", "0.146.0");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Plan.has_value());
  EXPECT_TRUE(none->Manual.empty() && none->Fixed.empty() && none->Changes.empty());
  auto claude = eng_.PlanMigration("claude", "1.0.0");
  ASSERT_TRUE(claude.has_value());
  EXPECT_FALSE(claude->Plan.has_value());
}

// Both ways a Codex migration can be refused: the fixer returns an error, or the second detection
// pass still finds the problem. In either case the automatic finding must end up in Manual with no
// plan left.
TEST_F(EngineTest, BlockedMigrationListsEveryFindingAsManual) {
  struct Case {
    std::string name, text, wantBlockedPrefix;
  } cases[] = {
      // The fixer refuses a provider it cannot edit safely.
      {"inline", "[model_providers]\nold = { name = 'x', wire_api = 'chat' }\n", "[model_providers.old] 不是标准表格式"},
      // A rule the fixer knows nothing about still finds its problem after the fix.
      {"second-pass", "[model_providers.a]\nname = 'A'\nwire_api = 'chat'\n", "修复后仍检测到问题 / problems remain after the fix: codex.wire-api-chat@model_providers.a"},
  };
  for (const auto& c : cases) {
    write(config(), c.text);
    // A copy per case, so the replaced rule table does not carry over to another one.
    Engine eng = eng_;
    if (c.name == "second-pass") {
      // A stand-in rule table whose detector cannot be satisfied by the fix.
      Rule always = builtinRules()[1];
      // The hit is returned whatever the input, so it is there before and after the fix and the
      // second pass must block. Copying a built-in rule keeps its ID, automatic fix and version
      // range; only the detector differs.
      always.Detect = [](const Input&) { return std::vector<Hit>{{"config.toml", "model_providers.a", "x"}}; };
      eng.Rules = {always};
    }
    auto m = eng.PlanMigration("codex", "0.146.0");
    ASSERT_TRUE(m.has_value()) << c.name;
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(m->Blocked.rfind(c.wantBlockedPrefix, 0), 0u) << c.name << ": " << m->Blocked;
    EXPECT_FALSE(m->Plan.has_value()) << c.name;
    EXPECT_TRUE(m->Fixed.empty()) << c.name;
    ASSERT_EQ(m->Manual.size(), 1u) << c.name;
    EXPECT_EQ(m->Manual[0].RuleID, "codex.wire-api-chat");
  }
}

TEST_F(EngineTest, GeminiMigrationMovesTheKeysToTheEnvFile) {
  const std::string settings = tmp_.path() + "/.gemini/settings.json";
  // The two legacy keys sit beside an unrelated "theme". No .env file exists, which is why the
  // second change below is a "create" while the settings change is an "update".
  write(settings, "{\n  \"apiKey\": \"sk-g\",\n  \"apiEndpoint\": \"http://127.0.0.1:9/\",\n  \"theme\": \"dark\"\n}\n");
  auto m = eng_.PlanMigration("gemini", "0.53.1");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Fixed, (std::vector<std::string>{"gemini.settings-legacy-keys"}));
  ASSERT_TRUE(m->Plan.has_value());
  ASSERT_EQ(m->Plan->Changes.size(), 2u);
  EXPECT_EQ(m->Plan->Changes[0].Path, settings);
  EXPECT_EQ(m->Plan->Changes[0].Kind, "update");
  EXPECT_EQ(m->Plan->Changes[0].After.find("apiKey"), std::string::npos);
  EXPECT_EQ(m->Plan->Changes[1].Path, tmp_.path() + "/.gemini/.env");
  EXPECT_EQ(m->Plan->Changes[1].Kind, "create");
  EXPECT_NE(m->Plan->Changes[1].After.find("GEMINI_API_KEY=sk-g"), std::string::npos);
  EXPECT_FALSE(m->Changes.empty());
}

TEST_F(EngineTest, CheckFreshRefusesFilesThatMovedOn) {
  write(config(), "a = 1\n");
  // Not on disk when the plan is made, so its change is a "create" with an empty Before.
  const std::string fresh = tmp_.path() + "/.codex/new.config.toml";
  configapply::ChangePlan plan = newPlan("compat-migrate", "d",
                                         {fileChange(config(), "a = 1\n", "a = 2\n", true),
                                          fileChange(fresh, "", "b = 1\n", false)},
                                         {});
  EXPECT_TRUE(CheckFresh(&plan).has_value());
  write(fresh, "");  // appeared, but empty as planned
  EXPECT_TRUE(CheckFresh(&plan).has_value());
  write(fresh, "b = 9\n");
  auto appeared = CheckFresh(&plan);
  ASSERT_FALSE(appeared.has_value());
  EXPECT_EQ(appeared.error().message(),
            fresh + " 在预览后被创建，请重新预览 / file appeared since the preview; preview again");
  ::unlink(fresh.c_str());
  write(config(), "a = 1 # edited\n");
  auto changed = CheckFresh(&plan);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(),
            config() + " 在预览后被改动，请重新预览 / file changed since the preview; preview again");
  ::unlink(config().c_str());
  // An update needs its file to exist, so a deleted one is refused like an edited one.
  EXPECT_FALSE(CheckFresh(&plan).has_value()) << "a file gone since the preview";
  EXPECT_EQ(CheckFresh(nullptr).error().message(), "nil plan");
}

}  // namespace
}  // namespace deck::compat

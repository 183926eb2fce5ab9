/*
 * Tests the loading of settings files, the policy rules, the recognition of this program's own
 * handlers, and the plugin hooks. The loading and plugin tests write real files into a temporary
 * folder and compare whole lists of sets and error codes, so order is checked along with content.
 * The policy and handler tests build their values in memory, the latter with a fake environment
 * that decides the system and which files exist. Most loading tests pass "-" as the plugins root
 * or call readSettingsFile directly, which keeps installed plugins out of the results.
 */
#include "hookstudio/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"
#include "hookstudio/fake_env_test_util.h"

namespace deck::hookstudio {
namespace {

// Binary mode keeps \r\n and the byte-order mark as given, which the hash comparison relies on.
// The temporary stream closes at the end of the statement, so the file is complete before a test
// reads it.
void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reduces errors to their codes in order, so that one comparison also catches an extra, missing or
// misplaced error.
std::vector<std::string> Codes(const std::vector<LoadError>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Code);
  return out;
}

TEST(Load, ScopesInOrderWithHashesErrorsAndPolicy) {
  testutil::TempDir tmp;
  const std::string user = tmp.path() + "/home/settings.json", proj = tmp.path() + "/proj";
  const std::string managed = tmp.path() + "/etc/managed-settings.json";
  // The brace after \xBF is no hex digit and so ends the escape; a letter from a to f or a digit
  // there would be taken into it.
  const std::string userText = "\xEF\xBB\xBF{\"disableAllHooks\": true, \"allowedHttpHookUrls\": [\"http://a/*\"],"
                               " \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"x\"}]}]}}";
  Write(user, userText);
  Write(proj + "/.quarn/settings.json", "{\n  \"hooks\": {\n    \"Stop\": [,]\n  }\n}\n");
  // Valid JSON of the wrong top-level kind, which has to be told apart from the syntax error in
  // the project file above.
  Write(proj + "/.quarn/settings.local.json", "[1]");
  Write(managed, "{\"allowedHttpHookUrls\": [\"http://m1\", \"http://m2\"], \"hooks\": []}");
  const std::string drop = tmp.path() + "/etc/managed-settings.d/";
  // b.json is written before a.json to show that the order comes from sorting the names. The three
  // entries after them must be left out: .x.json is hidden, c.JSON has its suffix in the wrong
  // case, and d.json is a folder.
  Write(drop + "b.json", "{\"allowManagedHooksOnly\": true}");
  Write(drop + "a.json", "{\"disableAllHooks\": false, \"httpHookAllowedEnvVars\": null}");
  Write(drop + ".x.json", "{}");
  Write(drop + "c.JSON", "{}");
  std::filesystem::create_directories(drop + "d.json");

  LoadSources src{.UserSettingsPath = user, .ProjectDir = proj, .ManagedSettingsPath = managed,
                  .PluginsRoot = "-", .Layout = {}};
  Snapshot s = LoadWith(src);

  std::vector<std::string> files;
  for (const auto& set : s.Sets) files.push_back(set.Scope + ":" + set.File);
  // The two drop-ins follow the main managed file and carry the same scope.
  EXPECT_EQ(files, (std::vector<std::string>{"user:" + user, "project:" + proj + "/.quarn/settings.json",
                                             "local:" + proj + "/.quarn/settings.local.json", "managed:" + managed,
                                             "managed:" + drop + "a.json", "managed:" + drop + "b.json"}));
  // The hash covers the byte-order mark.
  EXPECT_EQ(s.Sets[0].Hash, hashBytes(userText));
  EXPECT_EQ(s.Sets[0].Hash.size(), 64u);
  EXPECT_EQ(s.Sets[0].HandlerCount(), 1);

  // One error each from the project, local and main managed files, in reading order; the user file
  // and both drop-ins load without one.
  ASSERT_EQ(Codes(s.Errors), (std::vector<std::string>{"invalid-json", "not-object", "hooks-not-object"}));
  EXPECT_EQ(s.Errors[0].Line, 3);
  EXPECT_EQ(s.Errors[0].Col, 15);  // just after the offending byte
  EXPECT_TRUE(s.Errors[0].Message.starts_with("JSON 格式错误(第 3 行第 15 列):")) << s.Errors[0].Message;
  EXPECT_EQ(s.Errors[1].Line, 1);
  EXPECT_EQ(s.Errors[1].Message, "设置文件的顶层必须是 JSON 对象");
  EXPECT_EQ(s.Errors[2].Scope, "managed");
  // A file with a load error keeps its set; one with a bad hooks value keeps its policy keys.
  EXPECT_TRUE(s.Sets[1].ParseError.has_value());
  EXPECT_TRUE(s.Sets[3].HasHTTPAllowlist);

  // disableAllHooks: true (user), then false in a managed drop-in decides.
  EXPECT_FALSE(s.Policy.DisableAllHooks);
  EXPECT_EQ(s.Policy.DisabledBy, "");
  // Comes from b.json, whose managed scope gives the key its effect.
  EXPECT_TRUE(s.Policy.AllowManagedHooksOnly);
  // The user entry comes first, then the two managed ones, since allowlists are joined in scope
  // order.
  EXPECT_EQ(s.Policy.AllowedHTTPHookURLs, (std::vector<std::string>{"http://a/*", "http://m1", "http://m2"}));
  // a.json sets this key to null, which counts as a list that is present and empty.
  EXPECT_TRUE(s.Policy.HasHTTPEnvAllowlist);
  EXPECT_TRUE(s.Policy.HTTPHookAllowedEnvVars.empty());
}

// Covers content that is odd but readable: the file counts as existing and gets a hash even when
// it ends in an error. A blank file and a null hooks value are no errors.
TEST(Load, EdgeFiles) {
  testutil::TempDir tmp;
  const std::string user = tmp.path() + "/settings.json";
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF  \r\n\t", "", ""},
      {"{} {}", "invalid-json", "JSON 格式错误:unexpected data after the top-level JSON value"},
      {"{\"hooks\": null}", "", ""},
      {"{\"hooks\": \"x\"}", "hooks-not-object", "hooks 必须是对象(事件名 → matcher 组数组)"},
  };
  for (const auto& c : cases) {
    Write(user, c.text);
    auto r = readSettingsFile({}, "user", user);
    EXPECT_TRUE(r.set.Exists) << c.text;
    EXPECT_FALSE(r.set.Hash.empty()) << c.text;
    EXPECT_EQ(r.err ? r.err->Code : "", c.code) << c.text;
    if (r.err) {
      EXPECT_EQ(r.err->Message, c.message);
      if (c.code == "invalid-json") {
        // The error for data after a complete value yields no position, so Line stays 0 and the
        // message is the form without line and column.
        EXPECT_EQ(r.err->Line, 0);
      }
    }
  }
  // No project folder: only the user set, even for a missing file; a missing managed file adds nothing.
  std::filesystem::remove(user);
  Snapshot s = LoadWith({.UserSettingsPath = user, .ProjectDir = "", .ManagedSettingsPath = tmp.path() + "/none.json",
                         .PluginsRoot = "-", .Layout = {}});
  ASSERT_EQ(s.Sets.size(), 1u);
  EXPECT_FALSE(s.Sets[0].Exists);
  EXPECT_TRUE(s.Errors.empty());
}

TEST(Load, PluginsFolder) {
  EXPECT_EQ(DefaultPluginsRoot("/h/.claude/settings.json"), "/h/.claude/plugins");
  EXPECT_EQ(DefaultPluginsRoot(""), "");
  // From here on the variable supplies the folder. It wins over the one next to the settings file
  // and also applies when there is no settings path at all.
  auto env = SetEnvLookupForTest(EnvFromMap({{"CLAUDE_CODE_PLUGIN_CACHE_DIR", "/cache/plugins"}}));
  EXPECT_EQ(DefaultPluginsRoot("/h/.claude/settings.json"), "/cache/plugins");
  EXPECT_EQ(DefaultPluginsRoot(""), "/cache/plugins");
}

// Traced in scope order: user true disables, local false enables again and clears the name,
// managed true disables once more and is named. The false in the plugin set is ignored, and so are
// the allowManagedHooksOnly values of the local and plugin sets.
TEST(Load, PolicyScopeRules) {
  auto set = [](std::string scope, std::optional<bool> disable, std::optional<bool> managedOnly) {
    HookSet s;
    s.Scope = std::move(scope);
    s.DisableAllHooks = disable;
    s.AllowManagedHooksOnly = managedOnly;
    return s;
  };
  // The managed set comes first in the list, but the scope order decides.
  Policy p = computePolicy({set("managed", true, std::nullopt), set("local", false, true), set("user", true, std::nullopt),
                            set("plugin", false, true)});
  EXPECT_TRUE(p.DisableAllHooks);
  EXPECT_EQ(p.DisabledBy, "managed");
  EXPECT_FALSE(p.AllowManagedHooksOnly);
}

// Leaving args out gives the shell form, where the command line has to be split; passing them
// gives the exec form. The default raw text has no marker key.
Handler Command(std::string command, std::optional<std::vector<std::string>> args = std::nullopt,
                std::string raw = "{}") {
  Handler h;
  h.Type = "command";
  h.Command = std::move(command);
  h.Args = std::move(args);
  h.Raw = std::move(raw);
  return h;
}

TEST(Managed, ClassifiesBridgeAndGuardHandlers) {
  const std::string exe = "/opt/kavra/kavra-deck";
  // Only exe is handed over as an existing file, so the copy under /old/place counts as gone and
  // comes out stale.
  const auto env = testing::FakeEnv("linux", {}, {exe});
  // The presence of the _kavra key is what counts, not its value. One case below pairs this text
  // with another program, whose --hook flag is then disregarded and the marker gives "bashguard".
  const std::string guardRaw = R"({"type":"command","command":"/opt/kavra/kavra-deck","args":["--bashguard"],"_kavra":"kavra-bashguard"})";
  struct Case {
    std::string name;
    Handler h;
    std::string kind;
    bool stale;
  } cases[] = {
      {"bridge exec form", Command(exe, std::vector<std::string>{"--hook"}), "bridge", false},
      {"bridge shell form", Command("\"" + exe + "\" --hook"), "bridge", false},
      {"bridge --hook= form", Command(exe, std::vector<std::string>{"--hook=Stop"}), "bridge", false},
      {"guard", Command(exe, std::vector<std::string>{"--bashguard"}, guardRaw), "bashguard", false},
      {"moved copy", Command("/old/place/kavra-deck", std::vector<std::string>{"--hook"}), "bridge", true},
      {"other letter case is another program here", Command("/old/place/KAVRA-DECK", std::vector<std::string>{"--hook"}),
       "", false},
      {"other program", Command("/usr/bin/other", std::vector<std::string>{"--hook"}), "", false},
      {"other program with marker", Command("/usr/bin/other", std::vector<std::string>{"--hook"}, guardRaw),
       "bashguard", false},
      {"last argument decides", Command(exe, std::vector<std::string>{"--hook", "--bashguard"}), "bashguard", false},
      {"not a command", [] {
         // The line would be a bridge handler in shell form, so the changed type alone must be
         // what gives the empty result.
         Handler h = Command("/opt/kavra/kavra-deck --hook");
         h.Type = "http";
         return h;
       }(), "", false},
  };
  for (const auto& c : cases) {
    auto got = classifyManaged(c.h, exe, env);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.stale, c.stale) << c.name;
  }
  // On Windows the letter case of the file name does not matter.
  auto win = testing::FakeEnv("windows", {});
  auto moved = classifyManaged(Command("D:\\Old\\DECK.EXE", std::vector<std::string>{"--hook"}), "C:\\Deck\\deck.exe", win);
  EXPECT_EQ(moved.kind, "bridge");
  EXPECT_TRUE(moved.stale);
  EXPECT_TRUE(samePathFor("windows", "C:/Tools/Deck.exe", "c:\\tools\\.\\deck.EXE"));
  EXPECT_FALSE(samePathFor("linux", "/opt/Deck", "/opt/deck"));
  // Doubled and trailing slashes vanish in cleaning.
  EXPECT_TRUE(samePathFor("linux", "/opt//deck/", "/opt/deck"));
  // Two empty paths are equal as text but must not count as the same program.
  EXPECT_FALSE(samePathFor("linux", "", ""));
}

// Each test gets its own temporary folder with the record file under plugins and the installations
// under p, so nothing carries over between tests.
class Plugins : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  std::string root() const { return tmp.path() + "/plugins"; }
  std::string plugin(std::string_view name) const { return tmp.path() + "/p/" + std::string(name); }
  PluginHooks load(std::string_view project, EnabledPlugins enabled = {}) const {
    return loadPluginHooks([](std::string_view p) { return ReadFile(p); }, root(), project, enabled);
  }
};

// Nothing is written beforehand, so the record file is missing; that means no plugins and is not
// reported.
TEST_F(Plugins, NoRecordFileMeansNone) {
  auto got = load("");
  EXPECT_TRUE(got.sets.empty());
  EXPECT_TRUE(got.errors.empty());
}

TEST_F(Plugins, InstallationsEnabledStateAndHookFiles) {
  const std::string stop = R"({"Stop":[{"hooks":[{"type":"command","command":"echo"}]}]})";
  // Loaded without a project, the installations tied to /elsewhere do not apply: alpha falls back
  // to its user installation and onlyOther disappears. The value 5 for weird yields neither a set
  // nor an error.
  Write(root() + "/installed_plugins.json",
        "{\"plugins\": {"
        "\"zeta\": {\"scope\": \"user\", \"installPath\": \"" + plugin("zeta") + "\", \"version\": \"2\"},"
        "\"alpha\": [{\"scope\": \"project\", \"projectPath\": \"/elsewhere\", \"installPath\": \"" + plugin("other") + "\"},"
        "           {\"scope\": \"user\", \"installPath\": \"" + plugin("alpha") + "\", \"version\": \"1.0\"}],"
        "\"onlyOther\": [{\"scope\": \"local\", \"projectPath\": \"/elsewhere\", \"installPath\": \"" + plugin("x") + "\"}],"
        "\"weird\": 5,"
        "\"off\": {\"scope\": \"user\", \"installPath\": \"" + plugin("off") + "\"},"
        "\"defOff\": {\"scope\": \"user\", \"installPath\": \"" + plugin("defOff") + "\"},"
        "\"textDefault\": {\"scope\": \"user\", \"installPath\": \"" + plugin("textDefault") + "\"}"
        "}}");
  // alpha: the standard file, the manifest naming it again and another file plus an inline object.
  Write(plugin("alpha") + "/hooks/hooks.json", "{\"description\": \"alpha hooks\", \"hooks\": " + stop + "}");
  Write(plugin("alpha") + "/extra.json", stop);
  // Naming hooks/hooks.json again must not load it twice, and notes.txt adds nothing. The inline
  // object becomes a set of its own whose file is the manifest.
  Write(plugin("alpha") + "/.claude-plugin/plugin.json",
        "{\"hooks\": [\"./hooks/hooks.json\", \"./HOOKS/hooks.json\", \"extra.json\", \"notes.txt\", " + stop + "]}");
  // zeta: event map at the top with a description; a bad manifest does not stop the hooks file.
  Write(plugin("zeta") + "/hooks/hooks.json", R"({"description": "top", "Stop": []})");
  Write(plugin("zeta") + "/.claude-plugin/plugin.json", "{oops");
  Write(plugin("off") + "/hooks/hooks.json", stop);
  // The manifest says enabled, but the map passed to load says false, and the map wins.
  Write(plugin("off") + "/.claude-plugin/plugin.json", R"({"defaultEnabled": true})");
  Write(plugin("defOff") + "/hooks/hooks.json", stop);
  Write(plugin("defOff") + "/.claude-plugin/plugin.json", R"({"defaultEnabled": false})");
  Write(plugin("textDefault") + "/hooks/hooks.json", "[]");
  // A default that is not a boolean does not switch the plugin off: its hooks file is still read,
  // as the not-object error below shows.
  Write(plugin("textDefault") + "/.claude-plugin/plugin.json", R"({"defaultEnabled": "no"})");

  auto got = load("", {{"off", false}});
  std::vector<std::string> sets;
  for (const auto& s : got.sets)
    sets.push_back(s.PluginID + ":" + s.File.substr(tmp.path().size()) + ":" + (s.Hash.empty() ? "-" : "h"));
  // alpha is expected before zeta although the record lists zeta first.
  EXPECT_EQ(sets, (std::vector<std::string>{"alpha:/p/alpha/hooks/hooks.json:h", "alpha:/p/alpha/extra.json:h",
                                            "alpha:/p/alpha/.claude-plugin/plugin.json:-",
                                            "zeta:/p/zeta/hooks/hooks.json:h"}));
  EXPECT_EQ(got.sets[0].Description, "alpha hooks");
  EXPECT_EQ(got.sets[0].PluginVersion, "1.0");
  EXPECT_EQ(got.sets[0].PluginRoot, plugin("alpha"));
  EXPECT_TRUE(got.sets[0].ReadOnly);
  EXPECT_EQ(got.sets[3].Description, "top");
  // An event with an empty list is still recorded, while description next to it is not taken for
  // an event.
  EXPECT_EQ(*got.sets[3].EventOrder, std::vector<std::string>{"Stop"});

  std::vector<std::string> errs;
  for (const auto& e : got.errors) errs.push_back(e.PluginID + ":" + e.Code);
  // The zeta error comes from its broken manifest; its hooks file still gave the last set above.
  EXPECT_EQ(errs, (std::vector<std::string>{"textDefault:not-object", "zeta:invalid-json"}));
  EXPECT_EQ(got.errors[0].Scope, "plugin");
}

// The user installation is listed first, so list position does not decide. The recorded project
// path ends in a slash and must still match /work/proj.
TEST_F(Plugins, ProjectInstallationWinsForItsProject) {
  Write(root() + "/installed_plugins.json",
        "{\"plugins\": {\"p\": [{\"scope\": \"user\", \"installPath\": \"" + plugin("u") + "\"},"
        "{\"scope\": \"project\", \"projectPath\": \"/work/proj/\", \"installPath\": \"" + plugin("pr") + "\"}]}}");
  Write(plugin("u") + "/hooks/hooks.json", "{}");
  Write(plugin("pr") + "/hooks/hooks.json", "{}");
  auto inProject = load("/work/proj");
  ASSERT_EQ(inProject.sets.size(), 1u);
  EXPECT_EQ(inProject.sets[0].PluginRoot, plugin("pr"));
  auto elsewhere = load("");
  ASSERT_EQ(elsewhere.sets.size(), 1u);
  EXPECT_EQ(elsewhere.sets[0].PluginRoot, plugin("u"));
}

TEST_F(Plugins, BadRecordFileAndHooksFiles) {
  Write(root() + "/installed_plugins.json", "{\"plugins\": ");
  auto got = load("");
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].Code, "invalid-json");

  // The second record starts with a byte-order mark and gives no scope for its entries; both
  // plugins are read all the same.
  Write(root() + "/installed_plugins.json",
        "\xEF\xBB\xBF{\"plugins\": {\"a\": {\"installPath\": \"" + plugin("a") + "\"}, \"b\": {\"installPath\": \"" +
            plugin("b") + "\"}}}");
  Write(plugin("a") + "/hooks/hooks.json", R"({"hooks": []})");
  // A blank hooks file is an error for a plugin, whereas a blank settings file is accepted in
  // EdgeFiles.
  Write(plugin("b") + "/hooks/hooks.json", "  ");
  got = load("");
  std::vector<std::string> errs;
  for (const auto& e : got.errors) errs.push_back(e.PluginID + ":" + e.Code);
  EXPECT_EQ(errs, (std::vector<std::string>{"a:hooks-not-object", "b:invalid-json"}));
  EXPECT_TRUE(got.sets.empty());
}

}  // namespace
}  // namespace deck::hookstudio

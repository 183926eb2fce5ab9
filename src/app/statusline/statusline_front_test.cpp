#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "app/statusline/register.h"
#include "base/files.h"
#include "base/testutil.h"
#include "capability/capability.h"
#include "cfgedit/toolfile.h"

namespace deck::app::statusline {
namespace {

TEST(ClaudeCommandFor, Table) {
  auto shortOf = [](std::string_view dir) -> std::string {
    return dir == "C:\\Program Files\\Kavra" ? "C:\\PROGRA~1\\Kavra" : "";
  };
  struct Case {
    const char* exe;
    bool bash;
    const char* os;
    const char* want;
  } cases[] = {
      {"/opt/kavra/kavra-deck", false, "linux", "'/opt/kavra/kavra-deck' --statusline"},
      {"/home/o'neil/kavra deck/kavra-deck", false, "linux", "'/home/o'\\''neil/kavra deck/kavra-deck' --statusline"},
      {"C:\\Program Files\\Kavra\\kavra-deck.exe", false, "windows", "C:/PROGRA~1/Kavra/kavra-deck.exe --statusline"},
      {"C:\\Apps\\kavra-deck.exe", false, "windows", "C:/Apps/kavra-deck.exe --statusline"},
      {"kavra-deck.exe", false, "windows", "./kavra-deck.exe --statusline"},
      {"D:\\My Apps\\kavra-deck.exe", true, "windows", "'D:/My Apps/kavra-deck.exe' --statusline"},
      {"D:\\My Apps\\kavra-deck.exe", false, "windows", "& 'D:/My Apps/kavra-deck.exe' --statusline"},
      {"D:\\O'Neil\\kavra-deck.exe", false, "windows", "& 'D:/O''Neil/kavra-deck.exe' --statusline"},
  };
  for (const auto& c : cases) EXPECT_EQ(claudeCommandFor(c.exe, "--statusline", c.bash, c.os, shortOf), c.want) << c.exe;
  EXPECT_EQ(windowsShortPath("/any"), "");
}

class StatusLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = JoinPath(tmp_.path(), "claude");
    ASSERT_TRUE(MkdirAll(dir_));
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path()}, {"CLAUDE_CONFIG_DIR", dir_}})));
    auto journal = audit::NewJournal(JoinPath(tmp_.path(), "data"));
    ASSERT_TRUE(journal);
    services_.auditJournal = std::move(*journal);
    registerClaudeStatusLineUndo(services_.auditJournal.get());
    SetCore(&services_);
    savedCap_ = capability::Current();
    capability::SetCurrent(capability::WildcardToken("tester"));
    savedExe_ = executablePath;
    savedWarm_ = startWarmUp;
    executablePath = [this]() -> Result<std::string> { return exe_; };
    startWarmUp = [this](std::function<void()>) { ++warmups_; };
  }
  void TearDown() override {
    executablePath = savedExe_;
    startWarmUp = savedWarm_;
    capability::SetCurrent(savedCap_);
    SetCore(nullptr);
  }
  std::string path() const { return JoinPath(dir_, "settings.json"); }
  void put(const std::string& text) { ASSERT_TRUE(cfgedit::WriteAtomic(path(), text, 0600)); }
  std::string read() const { return ReadFile(path()).value_or("<missing>"); }
  Json line() const {
    Json j = Json::parse(read(), nullptr, false, true);
    return j.is_object() && j.contains("statusLine") ? j["statusLine"] : Json();
  }
  std::vector<audit::Entry> entries() { return services_.auditJournal->List(0, audit::Filter{}); }
  static Json state(const ClaudeStatusLineState& s) { return Json(s); }

  testutil::TempDir tmp_{"statusline-front"};
  std::string dir_;
  std::string exe_ = "/opt/kavra deck/kavra-deck";
  std::optional<EnvLookupRestore> env_;
  Services services_;
  capability::Token savedCap_;
  std::function<Result<std::string>()> savedExe_;
  std::function<void(std::function<void()>)> savedWarm_;
  int warmups_ = 0;
};

constexpr const char* kOurs = "'/opt/kavra deck/kavra-deck' --statusline";

TEST_F(StatusLineTest, EnableDisableOnAMissingOrStringLine) {
  EXPECT_EQ(state(GetClaudeStatusLine()), Json::parse(R"({"success":true,"state":"off"})"));
  put("{\n  // mine\n  \"statusLine\": \"text\",\n  \"model\": \"x\"\n}\n");
  EXPECT_EQ(GetClaudeStatusLine().State, "off");
  ClaudeStatusLineState s = SetClaudeStatusLine(true, false);
  EXPECT_EQ(state(s), (Json{{"success", true}, {"state", "ours"}, {"command", kOurs}}));
  EXPECT_EQ(line(), (Json{{"type", "command"}, {"command", kOurs}, {"padding", 0}}));
  EXPECT_NE(read().find("// mine"), std::string::npos) << "the rest of the file keeps its text";
  EXPECT_EQ(warmups_, 1);
  // Twice: rewritten, and recorded twice.
  EXPECT_EQ(SetClaudeStatusLine(true, false).State, "ours");
  EXPECT_EQ(entries().size(), 2u);
  s = SetClaudeStatusLine(false, false);
  EXPECT_EQ(state(s), Json::parse(R"({"success":true,"state":"off"})"));
  EXPECT_TRUE(line().is_null());
  EXPECT_EQ(warmups_, 2) << "disabling warms nothing";
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(StatusLineTest, AnotherPartysLine) {
  const std::string other = R"({"statusLine":{"type":"command","command":"ccstatusline","refreshInterval":5}})";
  put(other);
  ClaudeStatusLineState s = SetClaudeStatusLine(true, false);
  EXPECT_EQ(state(s), (Json{{"success", false},
                            {"state", "other"},
                            {"command", "ccstatusline"},
                            {"reason", "conflict"},
                            {"message", "Quarn 已有自定义状态栏,确认后才会替换(可撤销)"}}));
  EXPECT_EQ(read(), other);
  EXPECT_TRUE(entries().empty());
  // Disabling someone else's line changes nothing.
  EXPECT_EQ(state(SetClaudeStatusLine(false, false)),
            (Json{{"success", true}, {"state", "other"}, {"command", "ccstatusline"}}));
  EXPECT_EQ(read(), other);

  EXPECT_EQ(SetClaudeStatusLine(true, true).State, "ours");
  EXPECT_EQ(line(), (Json{{"type", "command"}, {"command", kOurs}, {"padding", 0}})) << "their extra member goes";
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].operation, "claude.statusline");
  EXPECT_EQ(list[0].target, "quarn");
  ASSERT_TRUE(services_.auditJournal->Undo(list[0].id));
  EXPECT_EQ(line(), Json::parse(other)["statusLine"]);
  EXPECT_EQ(GetClaudeStatusLine().State, "other");
}

TEST_F(StatusLineTest, OwnershipTest) {
  EXPECT_TRUE(isOurStatusLine(Json{{"command", "  /x/KAVRA-DECK --statusline "}}));
  EXPECT_FALSE(isOurStatusLine(Json{{"command", "/x/other-tool --statusline"}}));
  EXPECT_FALSE(isOurStatusLine(Json{{"command", "/x/kavra-deck --statusline-refresh"}}));
  EXPECT_FALSE(isOurStatusLine(Json{{"command", 7}}));
  EXPECT_EQ(statusLineState(Json{{"command", 7}}).State, "other");
  executablePath = []() -> Result<std::string> { return Fail(Error("no path")); };
  EXPECT_FALSE(isOurStatusLine(Json{{"command", "/x/kavra-deck --statusline"}}));
  put("{}");
  ClaudeStatusLineState s = SetClaudeStatusLine(true, false);
  EXPECT_EQ(s.Reason, "config_error");
  EXPECT_EQ(s.Message, "no path");
  EXPECT_EQ(read(), "{}");
}

TEST_F(StatusLineTest, RefusalsAndBrokenFiles) {
  put("{ not json");
  EXPECT_EQ(GetClaudeStatusLine().Reason, "config_error");
  EXPECT_EQ(SetClaudeStatusLine(true, true).Reason, "config_error");
  EXPECT_EQ(read(), "{ not json");
  put("{}");
  capability::SetCurrent(capability::Token{"viewer", {}});
  ClaudeStatusLineState s = SetClaudeStatusLine(true, false);
  EXPECT_FALSE(s.Success);
  EXPECT_EQ(s.Reason, "config_error");
  EXPECT_NE(s.Message.find("pricing.write"), std::string::npos) << s.Message;
  EXPECT_EQ(read(), "{}");
}

TEST_F(StatusLineTest, UndoOfAnEnableAndAMissingSnapshot) {
  put("{}");
  ASSERT_TRUE(SetClaudeStatusLine(true, false).Success);
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].before);
  EXPECT_EQ(*list[0].before, Json::parse(R"({"statusLine":null})"));
  ASSERT_TRUE(services_.auditJournal->Undo(list[0].id));
  EXPECT_TRUE(line().is_null());

  audit::Entry bare =
      services_.auditJournal->Record("claude.statusline", "quarn", nullptr, audit::Value(Json::object()));
  auto undone = services_.auditJournal->Undo(bare.id);
  ASSERT_FALSE(undone);
  EXPECT_NE(undone.error().message().find("undo claude.statusline: missing Before snapshot"), std::string::npos)
      << undone.error().message();
}

// The user's own layout (keys out of order, a tab indent): switching the line
// on adds only its member, and the undo gives back the file byte for byte.
TEST_F(StatusLineTest, EnableKeepsEveryOtherLineAndUndoGivesTheBytesBack) {
  const std::string before =
      "{\n"
      "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
      "\t\"model\": \"opus\",\n"
      "\t\"env\": {\n"
      "\t\t\"ZED\": \"1\",\n"
      "\t\t\"ALPHA\": \"2\"\n"
      "\t}\n"
      "}\n";
  put(before);
  ASSERT_TRUE(SetClaudeStatusLine(true, false).Success);
  EXPECT_EQ(read(),
            "{\n"
            "\t\"permissions\": {\"allow\": [\"Read\"]},\n"
            "\t\"model\": \"opus\",\n"
            "\t\"env\": {\n"
            "\t\t\"ZED\": \"1\",\n"
            "\t\t\"ALPHA\": \"2\"\n"
            "\t},\n"
            "\t\"statusLine\": {\n"
            "\t\t\"type\": \"command\",\n"
            "\t\t\"command\": \"'/opt/kavra deck/kavra-deck' --statusline\",\n"
            "\t\t\"padding\": 0\n"
            "\t}\n"
            "}\n");
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(services_.auditJournal->Undo(list[0].id));
  EXPECT_EQ(read(), before);
}

TEST_F(StatusLineTest, HealFollowsTheExecutable) {
  put(R"({"statusLine":{"type":"command","command":"'/old place/kavra-deck' --statusline","padding":0}})");
  healClaudeStatusLine();
  EXPECT_EQ(line()["command"], kOurs);
  ASSERT_EQ(entries().size(), 1u);
  healClaudeStatusLine();
  EXPECT_EQ(entries().size(), 1u) << "nothing to repair the second time";
  const std::string other = R"({"statusLine":{"type":"command","command":"ccstatusline"}})";
  put(other);
  healClaudeStatusLine();
  EXPECT_EQ(read(), other);
}

}  // namespace
}  // namespace deck::app::statusline

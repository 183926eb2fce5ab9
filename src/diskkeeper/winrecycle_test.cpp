#include "diskkeeper/winrecycle.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "diskkeeper/errors.h"

namespace deck::diskkeeper {
namespace {

TEST(WinRecycle, VolumeGUID) {
  struct Row {
    const char* in;
    const char* want;
  };
  for (Row r : {Row{"\\\\?\\Volume{1b2c-33}\\", "{1b2c-33}"}, Row{"no braces", ""}, Row{"}x{", ""},
                Row{"a{b}c{d}", "{b}"}, Row{"{open", ""}}) {
    EXPECT_EQ(volumeGUID(r.in), r.want) << r.in;
  }
}

TEST(WinRecycle, PowershellPathAndCommand) {
  auto env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "SystemRoot") return std::string("C:\\Windows\\");
    return std::nullopt;
  };
  const std::string full = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  EXPECT_EQ(powershellPath(env, [&](const std::string& p) { return p == full; }), full);
  EXPECT_EQ(powershellPath(env, [](const std::string&) { return false; }), "powershell.exe");
  EXPECT_EQ(powershellPath(nullptr, nullptr), "powershell.exe");

  auto cmd = buildRecycleCmd(full, "C:\\T\\deck-diskkeeper-in-7.json", recycleOutputPath("C:\\T\\deck-diskkeeper-in-7.json"));
  ASSERT_EQ(cmd.Args.size(), 4u);
  EXPECT_EQ(cmd.Args[0], "-NoProfile");
  EXPECT_EQ(cmd.Args[1], "-NonInteractive");
  EXPECT_EQ(cmd.Args[2], "-Command");
  EXPECT_EQ(cmd.Args[3], kRecycleScript);
  EXPECT_EQ(cmd.Env, (std::vector<std::string>{"DECK_DISKKEEPER_IN=C:\\T\\deck-diskkeeper-in-7.json",
                                                "DECK_DISKKEEPER_OUT=C:\\T\\deck-diskkeeper-in-7-out.json"}));
  EXPECT_EQ(cmd.CreationFlags, 0x08000000u);
  // The script's contract: its variables, the recycle option and the coded failures.
  for (const char* part : {"DECK_DISKKEEPER_IN", "missing io path", "Microsoft.VisualBasic", "SendToRecycleBin",
                           "OnlyErrorDialogs", "in-use: ", "too-large: ", "size-unknown: ", "'missing'", "ReparsePoint"}) {
    EXPECT_NE(kRecycleScript.find(part), std::string_view::npos) << part;
  }
  auto in = nlohmann::json::parse(recycleInput({{"C:\\a", true, 5, ""}, {"C:\\b", false, 0, "C:\\"}}));
  EXPECT_EQ(in.dump(), R"([{"c":5,"d":true,"p":"C:\\a"},{"c":0,"d":false,"p":"C:\\b"}])");
}

TEST(WinRecycle, CollectOutcomes) {
  const std::string two = "{\"p\":\"a\",\"s\":\"ok\"}\n{\"p\":\"b\",\"s\":\"missing\"}\n";
  {
    auto [got, err] = collectOutcomes({two, std::nullopt, false, std::nullopt, ""});
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(err);
  }
  {
    // Killed at its deadline: what it wrote before still counts.
    auto [got, err] = collectOutcomes({two, std::nullopt, true, deck::Error("killed"), ""});
    EXPECT_EQ(got.size(), 2u);
    ASSERT_TRUE(err);
    EXPECT_EQ(AsError(*err)->Msg, "回收站操作超时");
  }
  {
    auto [got, err] = collectOutcomes({std::nullopt, deck::Error("no file"), false, std::nullopt, "  \n"});
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(err->message(), "diskkeeper-failed: 回收站脚本出错: no file");
  }
  {
    std::string longText(500, 'x');
    longText = "错" + longText;
    auto [got, err] = collectOutcomes({"", std::nullopt, false, deck::Error("exit status 1"), longText});
    const std::string msg = AsError(*err)->Msg;
    EXPECT_TRUE(HasPrefix(msg, "回收站脚本出错:错xxx"));
    EXPECT_TRUE(HasSuffix(msg, "x…"));
    EXPECT_EQ(msg.size(), std::string("回收站脚本出错:").size() + 3 + 399 + std::string("…").size());
    EXPECT_EQ(err->message(), "diskkeeper-failed: " + msg + ": exit status 1");
  }
}

TEST(WinRecycle, OneBatchThroughAFakeProcess) {
  testutil::TempDir tmp("dk-winrecycle");
  std::string seenIn;
  auto fake = [&](const Context&, const recycleCmd& cmd) -> std::pair<std::string, std::optional<deck::Error>> {
    EXPECT_EQ(cmd.Program, "powershell.exe");
    const std::string in = cmd.Env.at(0).substr(std::string("DECK_DISKKEEPER_IN=").size());
    const std::string out = cmd.Env.at(1).substr(std::string("DECK_DISKKEEPER_OUT=").size());
    seenIn = in;
    auto items = nlohmann::json::parse(*ReadFile(in));
    std::string lines = "\xEF\xBB\xBF";
    for (const auto& it : items) lines += nlohmann::json{{"p", it["p"]}, {"s", "ok"}}.dump() + "\n";
    std::ofstream(out, std::ios::binary) << lines;
    return {"", std::nullopt};
  };
  auto [got, err] = windowsRecycle(Context(), {{"C:\\a", false, 1, ""}, {"C:\\b", true, 1, ""}}, tmp.path(), "powershell.exe", fake);
  EXPECT_FALSE(err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Path, "C:\\b");
  EXPECT_TRUE(HasPrefix(seenIn, tmp.path() + "/deck-diskkeeper-in-"));
  EXPECT_FALSE(Exists(seenIn));
  EXPECT_FALSE(Exists(recycleOutputPath(seenIn)));

  auto silent = [](const Context&, const recycleCmd&) -> std::pair<std::string, std::optional<deck::Error>> {
    return {"Add-Type: cannot load", deck::Error("exit status 1")};
  };
  auto [none, failed] = windowsRecycle(Context(), {{"C:\\a", false, 1, ""}}, tmp.path(), "powershell.exe", silent);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(failed->message(), "diskkeeper-failed: 回收站脚本出错:Add-Type: cannot load: exit status 1");
  EXPECT_FALSE(windowsRecycle(Context(), {}, tmp.path(), "p", silent).second);
  EXPECT_EQ(AsError(*windowsRecycle(Context(), {{"x", false, 0, ""}}, tmp.path() + "/nope", "p", silent).second)->Msg,
            "无法创建临时文件");
}

}  // namespace
}  // namespace deck::diskkeeper

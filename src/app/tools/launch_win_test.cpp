#include "app/tools/launch_win.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/testutil.h"

namespace deck::app {
namespace {

TEST(LaunchWin, KnownToolDirs) {
  EXPECT_EQ(knownToolDirs("windows", "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Roaming"),
            (std::vector<std::string>{"C:\\Users\\ann\\.bun\\bin", "C:\\Users\\ann\\AppData\\Roaming\\npm",
                                      "C:\\Users\\ann\\AppData\\Roaming\\kavra-deck\\bin", "C:\\Users\\ann\\.local\\bin"}));
  EXPECT_EQ(knownToolDirs("windows", "C:\\Users\\ann", ""),
            (std::vector<std::string>{"C:\\Users\\ann\\.bun\\bin", "C:\\Users\\ann\\.local\\bin"}));
  EXPECT_EQ(knownToolDirs("linux", "/home/ann", "ignored"),
            (std::vector<std::string>{"/home/ann/.bun/bin", "/home/ann/.local/bin", "/home/ann/.local/kavra-deck/bin",
                                      "/usr/local/bin"}));
}

TEST(LaunchWin, FindInDirTriesTheExtensionsInOrder) {
  testutil::TempDir dir("deck-findindir");
  const std::string npm = dir.path() + "/npm";
  std::filesystem::create_directories(npm + "/gemini.exe");  // a folder is no program
  for (const char* f : {"codex.cmd", "codex.bat", "gemini.bat", "claude"}) std::ofstream(npm + "/" + f) << "x";
  EXPECT_EQ(findInDir("windows", npm, "codex"), npm + "\\codex.cmd");
  EXPECT_EQ(findInDir("windows", npm, "gemini"), npm + "\\gemini.bat");
  EXPECT_EQ(findInDir("windows", npm, "claude"), "");  // no extension: not a Windows program
  EXPECT_EQ(findInDir("linux", npm, "claude"), npm + "/claude");
  EXPECT_EQ(findInDir("linux", npm, "codex"), "");
}

TEST(LaunchWin, FolderKeysAndWhatPathLacks) {
  struct Case {
    std::string in, key;
  };
  for (const Case& c : {Case{"  C:\\Tools\\Bin\\  ", "c:\\tools\\bin"}, Case{"c:/tools//bin/.", "c:\\tools\\bin"},
                        Case{"C:\\Tools\\x\\..\\Bin", "c:\\tools\\bin"}, Case{"", ""}, Case{"   ", ""},
                        Case{"\\\\server\\Share\\", "\\\\server\\share"}, Case{"a\\..\\..\\b", "..\\b"}}) {
    EXPECT_EQ(normDir(c.in), c.key) << c.in;
  }
  EXPECT_EQ(dedupDirs({"C:\\Bin", "", "c:\\bin\\", "D:\\x", "C:/BIN"}), (std::vector<std::string>{"C:\\Bin", "D:\\x"}));
  // Already on PATH in other letter case or with a trailing backslash: not added again.
  EXPECT_EQ(missingFromPath("C:\\Windows;c:\\tools\\bin\\;", {"C:\\Tools\\Bin", "C:\\NEW", " ", "C:\\windows"}),
            (std::vector<std::string>{"C:\\NEW"}));
  EXPECT_EQ(missingFromPath("", {"C:\\a"}), (std::vector<std::string>{"C:\\a"}));
}

TEST(LaunchWin, SafeLaunchDir) {
  struct Case {
    std::string dir;
    bool windows, other;
  };
  for (const Case& c : {Case{"C:\\Tools\\bin", true, false}, Case{"/home/ann/bin", true, true},
                        Case{"C:\\a;b", false, false}, Case{"C:\\100%", false, false}, Case{"C:\\\"q\"", false, false},
                        Case{"/a/$HOME", true, false}, Case{"/a/`x`", true, false}, Case{"/a/it's", true, false},
                        Case{"/a/b!", true, false}, Case{"/a/b\tc", false, false}, Case{std::string("/a\x7f"), false, false},
                        Case{"  ", false, false}, Case{"C:\\Program Files (x86)\\x", true, false}}) {
    EXPECT_EQ(safeLaunchDir("windows", c.dir), c.windows) << c.dir;
    EXPECT_EQ(safeLaunchDir("linux", c.dir), c.other) << c.dir;
  }
}

TEST(LaunchWin, ExpandWinEnv) {
  std::map<std::string, std::string, std::less<>> vars{{"USERPROFILE", "C:\\Users\\ann"}, {"EMPTY", ""}};
  auto lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"%USERPROFILE%\\bin", "C:\\Users\\ann\\bin"}, Case{"%UNSET_NAME%\\bin", "%UNSET_NAME%\\bin"},
                        Case{"%EMPTY%\\x", "%EMPTY%\\x"}, Case{"a%%b", "a%%b"}, Case{"50%", "50%"},
                        Case{"  %USERPROFILE%  ", "C:\\Users\\ann"}, Case{"%USERPROFILE%%USERPROFILE%", "C:\\Users\\annC:\\Users\\ann"},
                        Case{"x%UNSET%y%USERPROFILE%", "x%UNSET%yC:\\Users\\ann"}}) {
    EXPECT_EQ(expandWinEnv(c.in, lookup), c.out) << c.in;
  }
}

TEST(LaunchWin, ScriptText) {
  EXPECT_EQ(windowsLaunchScriptWith({}, "codex", ""),
            "@echo off\r\nchcp 65001 >nul\r\necho Launching: codex\r\ncodex\r\n");
  EXPECT_EQ(windowsLaunchScriptWith({"C:\\a", "D:\\b"}, "claude --x", "set \"HTTPS_PROXY=http://127.0.0.1:7890\"\r\n"),
            "@echo off\r\nchcp 65001 >nul\r\nset \"PATH=C:\\a;D:\\b;%PATH%\"\r\n"
            "set \"HTTPS_PROXY=http://127.0.0.1:7890\"\r\necho Launching: claude --x\r\nclaude --x\r\n");
}

}  // namespace
}  // namespace deck::app

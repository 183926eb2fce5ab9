#include "toolreg/mcpcommand.h"

#include <gtest/gtest.h>

namespace deck::toolreg {
namespace {

TEST(NormalizeCmd, BaseNameLowerCaseWithoutLauncherEndings) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"recallo-server", "recallo-server"},
                        {"/usr/local/bin/Recallo-Server", "recallo-server"},
                        {"C:\\Tools\\recallo-server.EXE", "recallo-server"},
                        {"npx.cmd", "npx"},
                        {"run.bat", "run"},
                        {"tool.bat.cmd.exe", "tool"},  // each ending once, in that order
                        {"tool.exe.bat", "tool.exe"},
                        {".exe", ""},
                        {"  node  ", "node"},
                        {"@scope/server-x", "server-x"},
                        {"/opt/bin/", "bin"},
                        {"///", "/"},
                        {"", "."},
                        {"   ", "."}};
  for (const auto& c : cases) EXPECT_EQ(normalizeCmd(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace deck::toolreg

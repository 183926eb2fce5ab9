#include "toolreg/scripts.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace deck::toolreg {
namespace {

// The script inside a `bash -c "$(echo B64 | base64 --decode)"` line.
std::string DecodedBash(const std::string& line) {
  const std::string head = "bash -c \"$(echo ";
  const std::string tail = " | base64 --decode)\"";
  EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  if (!line.starts_with(head) || !line.ends_with(tail)) return "";
  auto script = StdEncoding.Decode(line.substr(head.size(), line.size() - head.size() - tail.size()));
  EXPECT_TRUE(script);
  return script.value_or("");
}

TEST(Scripts, PsQuote) {
  EXPECT_EQ(PsQuote(""), "''");
  EXPECT_EQ(PsQuote("it's"), "'it''s'");
  EXPECT_EQ(PsQuote("a\u2019b\u2018c\u201Ad\u201Be"), "'a\u2019\u2019b\u2018\u2018c\u201A\u201Ad\u201B\u201Be'");
  EXPECT_EQ(PsQuote("x\xff"
                    "y"),
            "'x\uFFFDy'");
  EXPECT_EQ(PsQuote("$env:X \"q\""), "'$env:X \"q\"'");
}

TEST(Scripts, EncodePowerShell) {
  // "ab" as UTF-16LE is 61 00 62 00.
  EXPECT_EQ(EncodePowerShell("ab"), "YQBiAA==");
  EXPECT_EQ(EncodePowerShell(""), "");
  // U+1F600 becomes the surrogate pair D83D DE00; é is one unit.
  auto bytes = StdEncoding.Decode(EncodePowerShell("\U0001F600\u00e9"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\x3D\xD8\x00\xDE\xE9\x00", 6));
}

TEST(Scripts, WindowsInstallScript) {
  const std::string got = WindowsInstallScript("Cline CLI", "npm i -g cline");
  const std::string want =
      "$ErrorActionPreference = 'Continue'\n"
      "$env:Path = $env:Path + ';' + [Environment]::GetEnvironmentVariable('Path','Machine') + ';' + "
      "[Environment]::GetEnvironmentVariable('Path','User')\n"
      "Write-Host '==> Kavra Deck · Cline CLI'\n"
      "Write-Host '==> 官方安装命令 / official install command:'\n"
      "Write-Host '    npm i -g cline'\n"
      "Write-Host ''\n"
      "npm i -g cline\n"
      "Write-Host ''\n"
      "Write-Host '==> 结束。回到 Deck 点「刷新」确认是否装好 / Done. Click Refresh in Deck.'";
  EXPECT_EQ(got, want);
  // The banner quotes the command; the command line itself runs unquoted.
  const auto lines = Split(WindowsInstallScript("X's", "irm 'https://x/i.ps1' | iex"), "\n");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "Write-Host '==> Kavra Deck · X''s'");
  EXPECT_EQ(lines[4], "Write-Host '    irm ''https://x/i.ps1'' | iex'");
  EXPECT_EQ(lines[6], "irm 'https://x/i.ps1' | iex");
}

TEST(Scripts, WindowsLaunchScript) {
  const auto plain =
      Split(WindowsLaunchScript("Codex CLI", "C:\\Tools\\O'Neil\\codex.exe", {"--model", "gpt 5"}, {}), "\n");
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[2], "Write-Host '==> Kavra Deck · Codex CLI'");
  EXPECT_EQ(plain[3], "& 'C:\\Tools\\O''Neil\\codex.exe' '--model' 'gpt 5'");
  EXPECT_EQ(Split(WindowsLaunchScript("T", "t", {}, {"bad-name", "lower", "1X"}), "\n").size(), 4u);

  const auto withEnv = Split(
      WindowsLaunchScript("Qwen Code", "qwen", {}, {"OPENAI_API_KEY", "bad-name", "lower", "OPENAI_BASE_URL"}), "\n");
  ASSERT_EQ(withEnv.size(), 9u);
  EXPECT_EQ(withEnv[2], "foreach ($n in @('OPENAI_API_KEY','OPENAI_BASE_URL')) {");
  EXPECT_EQ(withEnv[3], "  $v = [Environment]::GetEnvironmentVariable($n, 'User')");
  EXPECT_EQ(withEnv[4], "  if ($null -eq $v) { $v = [Environment]::GetEnvironmentVariable($n, 'Machine') }");
  EXPECT_EQ(withEnv[5],
            "  if ($null -eq $v) { Remove-Item -Path ('Env:' + $n) -ErrorAction SilentlyContinue } else { Set-Item "
            "-Path ('Env:' + $n) -Value $v }");
  EXPECT_EQ(withEnv[6], "}");
  EXPECT_EQ(withEnv[8], "& 'qwen'");
}

TEST(Scripts, PosixInstallCommand) {
  EXPECT_EQ(PosixInstallCommand("npm i -g cline"), "npm i -g cline");
  const std::string cmd = "uv tool install 'litellm[proxy]'";
  const std::string line = PosixInstallCommand(cmd);
  EXPECT_EQ(DecodedBash(line), "printf '%s\\n' '==> uv tool install '\\''litellm[proxy]'\\'''\n" + cmd + "\n");
  // Only base64 characters sit between the quotes, so the outer shell sees no quoting at all.
  EXPECT_EQ(line.find('\''), std::string::npos);
}

TEST(Scripts, PosixLaunchCommand) {
  EXPECT_EQ(PosixLaunchCommand("codex", "/usr/bin/codex", true, {"--model", "gpt-5"}), "codex --model gpt-5");
  EXPECT_EQ(PosixLaunchCommand("codex", "/usr/bin/codex", true, {}), "codex");
  EXPECT_EQ(DecodedBash(PosixLaunchCommand("codex", "/usr/bin/codex", true, {"a b"})), "exec '/usr/bin/codex' 'a b'\n");
  EXPECT_EQ(DecodedBash(PosixLaunchCommand("codex", "/usr/bin/codex", true, {""})), "exec '/usr/bin/codex' ''\n");
  EXPECT_EQ(DecodedBash(PosixLaunchCommand("codex", "/opt/it's/codex", false, {"--x"})),
            "exec '/opt/it'\\''s/codex' '--x'\n");
  EXPECT_EQ(DecodedBash(PosixLaunchCommand("co dex", "/p/co dex", true, {})), "exec '/p/co dex'\n");
  EXPECT_EQ(DecodedBash(PosixLaunchCommand("codex", "/p/codex", true, {"$(rm -rf ~)"})),
            "exec '/p/codex' '$(rm -rf ~)'\n");
}

}  // namespace
}  // namespace deck::toolreg

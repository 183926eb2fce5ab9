#include "toolreg/scripts.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "toolreg/catalog_internal.h"

namespace deck::toolreg {

namespace {

constexpr std::string_view kOpening1 = "$ErrorActionPreference = 'Continue'";
// Tools installed after this terminal host started are only on the stored
// PATH, so the script picks up the machine's and the user's PATH first.
constexpr std::string_view kOpening2 =
    "$env:Path = $env:Path + ';' + [Environment]::GetEnvironmentVariable('Path','Machine') + ';' + "
    "[Environment]::GetEnvironmentVariable('Path','User')";

bool PosixSafeWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("_./~+=:-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// 'text' with each ' written as '\''.
std::string ShQuote(std::string_view text) { return "'" + ReplaceAll(text, "'", "'\\''") + "'"; }

std::string BashEncoded(std::string_view script) {
  return "bash -c \"$(echo " + StdEncoding.Encode(script) + " | base64 --decode)\"";
}

std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines, "\n"); }

}  // namespace

std::string EncodePowerShell(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto put = [&](char16_t u) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < script.size();) {
    const DecodedRune d = DecodeRune(script, i);
    i += d.size;
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (r >> 10)));
      put(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      put(static_cast<char16_t>(r));
    }
  }
  return StdEncoding.Encode(utf16);
}

std::string PsQuote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    i += d.size;
    const char32_t r = d.rune;
    AppendRune(out, r);
    // PowerShell treats the typographic single quotes as quote characters
    // too, so they are doubled like the plain one.
    if (r == U'\'' || r == U'\u2018' || r == U'\u2019' || r == U'\u201A' || r == U'\u201B') AppendRune(out, r);
  }
  out += "'";
  return out;
}

std::string WindowsInstallScript(std::string_view tool_name, std::string_view install_command) {
  const std::string cmd(install_command);
  return JoinLines({
      std::string(kOpening1),
      std::string(kOpening2),
      "Write-Host " + PsQuote("==> Kavra Deck · " + std::string(tool_name)),
      "Write-Host " + PsQuote("==> 官方安装命令 / official install command:"),
      "Write-Host " + PsQuote("    " + cmd),
      "Write-Host ''",
      cmd,
      "Write-Host ''",
      "Write-Host " + PsQuote("==> 结束。回到 Deck 点「刷新」确认是否装好 / Done. Click Refresh in Deck."),
  });
}

std::string WindowsLaunchScript(std::string_view tool_name, std::string_view exe_path,
                                const std::vector<std::string>& args, const std::vector<std::string>& env_names) {
  std::vector<std::string> lines{std::string(kOpening1), std::string(kOpening2)};
  std::vector<std::string> quoted;
  for (const auto& n : env_names) {
    if (internal::ValidEnvName(n)) quoted.push_back(PsQuote(n));
  }
  if (!quoted.empty()) {
    lines.push_back("foreach ($n in @(" + Join(quoted, ",") + ")) {");
    lines.emplace_back("  $v = [Environment]::GetEnvironmentVariable($n, 'User')");
    lines.emplace_back("  if ($null -eq $v) { $v = [Environment]::GetEnvironmentVariable($n, 'Machine') }");
    lines.emplace_back(
        "  if ($null -eq $v) { Remove-Item -Path ('Env:' + $n) -ErrorAction SilentlyContinue } else { Set-Item "
        "-Path ('Env:' + $n) -Value $v }");
    lines.emplace_back("}");
  }
  lines.push_back("Write-Host " + PsQuote("==> Kavra Deck · " + std::string(tool_name)));
  std::string run = "& " + PsQuote(exe_path);
  for (const auto& a : args) run += " " + PsQuote(a);
  lines.push_back(std::move(run));
  return JoinLines(lines);
}

std::string PosixInstallCommand(std::string_view install_command) {
  if (install_command.find('\'') == std::string_view::npos) return std::string(install_command);
  const std::string script =
      "printf '%s\\n' '==> " + ReplaceAll(install_command, "'", "'\\''") + "'\n" + std::string(install_command) + "\n";
  return BashEncoded(script);
}

std::string PosixLaunchCommand(std::string_view exe_name, std::string_view exe_path, bool prefer_name,
                               const std::vector<std::string>& args) {
  if (prefer_name && PosixSafeWord(exe_name)) {
    bool all_safe = true;
    for (const auto& a : args) all_safe = all_safe && PosixSafeWord(a);
    if (all_safe) {
      std::string line(exe_name);
      for (const auto& a : args) line += " " + a;
      return std::string(TrimSpace(line));
    }
  }
  std::string script = "exec " + ShQuote(exe_path);
  for (const auto& a : args) script += " " + ShQuote(a);
  script += "\n";
  return BashEncoded(script);
}

}  // namespace deck::toolreg

#include "diskkeeper/winrecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/strings.h"
#include "diskkeeper/errors.h"

namespace deck::diskkeeper {

const std::string_view kRecycleScript = R"PS($ErrorActionPreference = 'Stop'
$in = $env:DECK_DISKKEEPER_IN
$out = $env:DECK_DISKKEEPER_OUT
if ([string]::IsNullOrEmpty($in) -or [string]::IsNullOrEmpty($out)) { throw 'missing io path' }
Add-Type -AssemblyName Microsoft.VisualBasic
$ui = [Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs
$bin = [Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin
$utf8 = New-Object System.Text.UTF8Encoding($false)
[System.IO.File]::WriteAllText($out, '', $utf8)
function Emit($p, $s, $e) {
  $o = [ordered]@{ p = $p; s = $s }
  if ($e) { $o.e = $e }
  [System.IO.File]::AppendAllText($out, (($o | ConvertTo-Json -Compress) + "`n"), $utf8)
}
function DirTooBig($dir, $cap) {
  $sum = [int64]0
  $stack = New-Object System.Collections.Stack
  $stack.Push((Get-Item -LiteralPath $dir -Force))
  while ($stack.Count -gt 0) {
    $d = $stack.Pop()
    foreach ($c in $d.EnumerateFileSystemInfos()) {
      if ($c -is [System.IO.DirectoryInfo]) {
        if (-not ($c.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) { $stack.Push($c) }
      } else {
        $sum += $c.Length
        if ($sum -gt $cap) { return $true }
      }
    }
  }
  return $false
}
$items = @([System.IO.File]::ReadAllText($in, $utf8) | ConvertFrom-Json)
foreach ($it in $items) {
  $p = [string]$it.p
  $cap = if ($null -ne $it.c) { [int64]$it.c } else { [int64]0 }
  try {
    if ($it.d) {
      if (-not [System.IO.Directory]::Exists($p)) { Emit $p 'missing' $null; continue }
      if ($cap -le 0) { Emit $p 'error' 'too-large: 读不到回收站容量上限,无法确认这个目录能放进回收站,已跳过'; continue }
      try { $big = DirTooBig $p $cap } catch { Emit $p 'error' ('size-unknown: 无法统计目录大小,为防止被直接永久删除已跳过:' + $_.Exception.Message); continue }
      if ($big) { Emit $p 'error' 'too-large: 目录实际大小超过了回收站容量上限,移走会被直接永久删除,已跳过'; continue }
      [Microsoft.VisualBasic.FileIO.FileSystem]::DeleteDirectory($p, $ui, $bin)
    } else {
      if (-not [System.IO.File]::Exists($p)) { Emit $p 'missing' $null; continue }
      if ($cap -gt 0 -and (Get-Item -LiteralPath $p -Force).Length -gt $cap) { Emit $p 'error' 'too-large: 文件大小超过了回收站容量上限,移走会被直接永久删除,已跳过'; continue }
      try {
        $fs = [System.IO.File]::Open($p, 'Open', 'Read', 'None')
        $fs.Close()
      } catch [System.UnauthorizedAccessException] {
      } catch { Emit $p 'error' 'in-use: 文件正被其他程序占用,关掉相关程序后再试'; continue }
      [Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p, $ui, $bin)
    }
    Emit $p 'ok' $null
  } catch {
    Emit $p 'error' $_.Exception.Message
  }
}
)PS";

std::string volumeGUID(std::string_view name) {
  auto open = name.find('{');
  if (open == std::string_view::npos) return {};
  auto close = name.find('}', open);
  if (close == std::string_view::npos) return {};
  return std::string(name.substr(open, close - open + 1));
}

std::string powershellPath(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                           const std::function<bool(const std::string&)>& exists) {
  if (auto root = getenv ? getenv("SystemRoot") : std::nullopt; root && !TrimSpace(*root).empty()) {
    std::string dir(TrimSpace(*root));
    while (HasSuffix(dir, "\\") || HasSuffix(dir, "/")) dir.pop_back();
    const std::string full = dir + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    if (exists && exists(full)) return full;
  }
  return "powershell.exe";
}

recycleCmd buildRecycleCmd(const std::string& program, const std::string& in, const std::string& out) {
  recycleCmd c;
  c.Program = program;
  c.Args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kRecycleScript)};
  c.Env = {"DECK_DISKKEEPER_IN=" + in, "DECK_DISKKEEPER_OUT=" + out};
  return c;
}

std::string recycleInput(const std::vector<recycleItem>& items) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& it : items) arr.push_back({{"p", it.Path}, {"d", it.IsDir}, {"c", it.Cap}});
  return arr.dump() + "\n";
}

std::string recycleOutputPath(const std::string& in) {
  if (HasSuffix(in, ".json")) return in.substr(0, in.size() - 5) + "-out.json";
  return in + "-out.json";
}

std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> collectOutcomes(const scriptRun& run) {
  std::vector<recycleOutcome> got;
  if (run.output) {
    if (auto parsed = parseOutcomes(*run.output)) got = std::move(*parsed);
  }
  if (run.deadline) return {got, MakeError(kKindFailed, "回收站操作超时", ErrContextDeadlineExceeded())};
  if (!run.procErr && !got.empty()) return {got, std::nullopt};
  std::string text(TrimSpace(run.captured));
  // Counted in characters, so a cut never splits one.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > 400) {
      text = text.substr(0, i) + "…";
      break;
    }
  }
  std::string msg = text.empty() ? "回收站脚本出错" : "回收站脚本出错:" + text;
  std::optional<deck::Error> cause = run.procErr ? run.procErr : run.readErr;
  return {got, MakeError(kKindFailed, msg, cause)};
}

std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> windowsRecycle(const Context& ctx,
                                                                                  const std::vector<recycleItem>& items,
                                                                                  const std::string& tmpDir,
                                                                                  const std::string& program,
                                                                                  const ScriptRunner& run) {
  if (items.empty()) return {{}, std::nullopt};
  std::string in;
  int fd = -1;
  std::random_device rd;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    in = JoinPath(tmpDir, "deck-diskkeeper-in-" + std::to_string(rd()) + ".json");
    fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {{}, MakeError(kKindFailed, "无法创建临时文件", ErrnoError("create " + in, errno))};
  const std::string data = recycleInput(items);
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::remove(in.c_str());
    return {{}, MakeError(kKindFailed, "无法写入临时文件")};
  }
  const std::string out = recycleOutputPath(in);
  auto [captured, procErr] = run(ctx, buildRecycleCmd(program, in, out));
  scriptRun r;
  r.captured = captured;
  r.procErr = procErr;
  r.deadline = ctx.Err() && Is(*ctx.Err(), ErrContextDeadlineExceeded());
  if (auto text = ReadFile(out)) {
    r.output = *text;
  } else {
    r.readErr = text.error();
  }
  auto result = collectOutcomes(r);
  std::remove(out.c_str());
  std::remove(in.c_str());
  return result;
}

}  // namespace deck::diskkeeper

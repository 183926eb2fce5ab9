#include "skillsmgr/recycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "platform/trash/trash.h"
#include "skillsmgr/internal.h"

extern char** environ;

namespace deck::skillsmgr {

namespace {

using OJson = nlohmann::ordered_json;

constexpr int kMaxRecycleFiles = 4000;
constexpr std::string_view kTooLarge = "too-large: 体积超过安全上限,请用文件管理器手动处理";
constexpr size_t kMaxPrintedRunes = 400;

std::vector<std::string> dedupAbs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    const std::string_view p = TrimSpace(raw);
    if (p.empty() || !p.starts_with('/')) continue;
    std::string clean = CleanPath(p);
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

struct Measure {
  int files = 0;
  int64_t bytes = 0;
  bool too_many = false;
};

// Stops as soon as the count passes the limit.
bool dirSize(const std::string& dir, Measure& m) {
  auto entries = ListDir(dir);
  if (!entries) return true;
  for (const DirEntry& e : *entries) {
    if (e.is_dir && !e.is_symlink) {
      if (!dirSize(JoinPath(dir, e.name), m)) return false;
      continue;
    }
    if (++m.files > kMaxRecycleFiles) {
      m.too_many = true;
      return false;
    }
    m.bytes += e.size;
  }
  return true;
}

RecycleOutcome outcome(std::string path, std::string_view status, std::string err = "") {
  return RecycleOutcome{std::move(path), std::string(status), std::move(err)};
}

std::optional<RecycleOutcome> decodeRaw(const OJson& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const OJson* f = json::MemberValue(j, key);
    if (!f) return std::string();
    if (!f->is_string()) return std::nullopt;
    return f->get<std::string>();
  };
  auto p = text("p");
  auto s = text("s");
  auto e = text("e");
  if (!p || !s || !e) return std::nullopt;
  return RecycleOutcome{*p, *s, *e};
}

deck::Error timedOut() { return newErr(kErrFailed, "回收站操作超时", ErrContextDeadlineExceeded()); }

}  // namespace

int64_t& recycleMaxBytes() {
  static int64_t max = int64_t{2147483648};
  return max;
}

std::chrono::milliseconds& recycleTimeout() {
  static std::chrono::milliseconds timeout{60000};
  return timeout;
}

Recycler& platformRecycle() {
  static Recycler fn = trashRecycle;
  return fn;
}

RecycleAnswer Recycle(const Context& ctx, const std::vector<std::string>& paths) {
  RecycleAnswer answer;
  std::vector<recycleItem> queue;
  for (const std::string& path : dedupAbs(paths)) {
    auto st = Lstat(path);
    if (!st) {
      answer.outcomes.push_back(outcome(path, "missing"));
      continue;
    }
    if (st->IsDir()) {
      Measure m;
      dirSize(path, m);
      if (m.too_many || m.bytes > recycleMaxBytes()) {
        answer.outcomes.push_back(outcome(path, "error", std::string(kTooLarge)));
        continue;
      }
    } else if (st->size > recycleMaxBytes()) {
      answer.outcomes.push_back(outcome(path, "error", std::string(kTooLarge)));
      continue;
    }
    queue.push_back(recycleItem{path, st->IsDir()});
  }
  if (queue.empty()) return answer;
  RecycleAnswer got = platformRecycle()(queue, ctx.WithTimeout(recycleTimeout()));
  answer.outcomes.insert(answer.outcomes.end(), got.outcomes.begin(), got.outcomes.end());
  answer.err = std::move(got.err);
  return answer;
}

RecycleAnswer trashRecycle(const std::vector<recycleItem>& items, const Context& ctx) {
  RecycleAnswer answer;
  auto trash = platform::trash::HomeTrash([](std::string_view name) { return Getenv(name); });
  if (!trash) {
    answer.err = newErr(kErrUnsupported, "找不到回收站目录", trash.error());
    return answer;
  }
  for (const recycleItem& item : items) {
    if (ctx.Err()) {
      answer.err = timedOut();
      return answer;
    }
    auto st = Lstat(item.Path);
    if (!st || st->IsDir() != item.IsDir) {
      answer.outcomes.push_back(outcome(item.Path, "missing"));
      continue;
    }
    auto moved = platform::trash::MoveToTrash(item.Path, *trash, deck::Now());
    answer.outcomes.push_back(moved ? outcome(item.Path, "ok") : outcome(item.Path, "error", moved.error().message()));
  }
  return answer;
}

const std::string& recycleScript() {
  static const std::string script = R"PS($ErrorActionPreference = 'Stop'
$inPath = $env:DECK_SKILLSMGR_IN
$outPath = $env:DECK_SKILLSMGR_OUT
if ([string]::IsNullOrEmpty($inPath) -or [string]::IsNullOrEmpty($outPath)) { throw 'missing io path' }
Add-Type -AssemblyName Microsoft.VisualBasic
$ui = [Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs
$bin = [Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin
$utf8 = New-Object System.Text.UTF8Encoding($false)
[System.IO.File]::WriteAllText($outPath, '', $utf8)
function Report([string]$p, [string]$s, [string]$e) {
  $o = [ordered]@{ p = $p; s = $s }
  if ($e) { $o.e = $e }
  [System.IO.File]::AppendAllText($outPath, (ConvertTo-Json -InputObject $o -Compress) + [Environment]::NewLine, $utf8)
}
$items = [System.IO.File]::ReadAllText($inPath, $utf8) | ConvertFrom-Json
foreach ($it in @($items)) {
  $p = [string]$it.p
  try {
    if ($it.d) {
      if (-not [System.IO.Directory]::Exists($p)) { Report $p 'missing' ''; continue }
      [Microsoft.VisualBasic.FileIO.FileSystem]::DeleteDirectory($p, $ui, $bin)
    } else {
      if (-not [System.IO.File]::Exists($p)) { Report $p 'missing' ''; continue }
      try {
        $fs = [System.IO.File]::Open($p, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::None)
        $fs.Close()
      } catch [System.UnauthorizedAccessException] {
      } catch {
        Report $p 'error' 'in-use: 文件正被其他程序占用,关掉相关程序后再试'
        continue
      }
      [Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p, $ui, $bin)
    }
    Report $p 'ok' ''
  } catch {
    Report $p 'error' $_.Exception.Message
  }
}
)PS";
  return script;
}

std::string powershellPath(const EnvLookup& lookup, const std::function<bool(const std::string&)>& exists) {
  if (lookup) {
    if (auto root = lookup("SystemRoot"); root && !root->empty()) {
      const std::string candidate = *root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
      if (exists && exists(candidate)) return candidate;
    }
  }
  return "powershell.exe";
}

recycleCmd buildRecycleCmd(const std::string& program, const std::string& in_path, const std::string& out_path) {
  recycleCmd cmd;
  cmd.program = program;
  cmd.args = {"-NoProfile", "-NonInteractive", "-Command", recycleScript()};
  cmd.env = {std::string(kRecycleInEnv) + "=" + in_path, std::string(kRecycleOutEnv) + "=" + out_path};
  return cmd;
}

Result<std::vector<RecycleOutcome>> parseRecycleOutcomes(std::string_view text) {
  std::string_view t = TrimSpace(TrimPrefix(text, "\xEF\xBB\xBF"));
  if (t.empty()) return Fail(newErr(kErrFailed, "回收站脚本没有输出结果"));
  std::vector<RecycleOutcome> out;
  if (auto whole = json::Unmarshal(t); whole && whole->is_array()) {
    bool all = true;
    for (const auto& e : *whole) {
      auto o = decodeRaw(e);
      if (!o) {
        all = false;
        break;
      }
      out.push_back(std::move(*o));
    }
    if (all) return out;
    out.clear();
  }
  for (const auto& raw : Split(t, "\n")) {
    const std::string_view line = TrimSpace(TrimPrefix(raw, "\xEF\xBB\xBF"));
    if (line.empty()) continue;
    auto j = json::Unmarshal(line);
    if (!j) continue;
    auto o = decodeRaw(*j);
    if (o && !o->Path.empty()) out.push_back(std::move(*o));
  }
  if (out.empty()) return Fail(newErr(kErrFailed, "回收站脚本的输出无法解析"));
  return out;
}

RecycleAnswer collectRecycleOutcomes(const recycleRun& run) {
  RecycleAnswer answer;
  if (run.output_file) {
    if (auto parsed = parseRecycleOutcomes(*run.output_file)) answer.outcomes = std::move(*parsed);
  }
  if (run.deadline_passed) {
    answer.err = timedOut();
    return answer;
  }
  if (!run.run_err && !answer.outcomes.empty()) return answer;
  std::string message = "回收站脚本出错";
  if (const std::string_view printed = TrimSpace(run.printed); !printed.empty()) {
    std::string cut;
    size_t runes = 0;
    size_t i = 0;
    for (; i < printed.size() && runes < kMaxPrintedRunes; ++runes) {
      const auto r = DecodeRune(printed, i);
      cut.append(printed.substr(i, r.size));
      i += r.size;
    }
    message += ":" + cut + (i < printed.size() ? "…" : "");
  }
  std::optional<deck::Error> cause = run.run_err ? run.run_err : run.read_err;
  answer.err = newErr(kErrFailed, std::move(message), cause);
  return answer;
}

RecycleAnswer powershellRecycle(const std::vector<recycleItem>& items, const Context& ctx, const std::string& tmp_dir,
                                const RecycleRunner& run) {
  RecycleAnswer answer;
  if (items.empty()) return answer;
  std::string in_path;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    auto rnd = RandomBytes(8);
    if (!rnd) break;
    uint64_t n = 0;
    for (unsigned char c : *rnd) n = (n << 8) | c;
    in_path = JoinPath(tmp_dir, "deck-skillsmgr-in-" + std::to_string(n) + ".json");
    fd = ::open(in_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    answer.err = newErr(kErrFailed, "无法创建临时文件", ErrnoError("create " + in_path, errno));
    return answer;
  }
  const std::string out_path = in_path.substr(0, in_path.size() - 5) + "-out.json";
  struct Remove {
    std::string a, b;
    ~Remove() {
      ::unlink(a.c_str());
      ::unlink(b.c_str());
    }
  } remove{in_path, out_path};
  Result<void> written = writeAll(fd, json::Marshal(OJson(items), {.indent = ""}) + "\n", in_path);
  if (::close(fd) != 0 && written) written = Fail(ErrnoError("close " + in_path, errno));
  if (!written) {
    answer.err = newErr(kErrFailed, "无法写入临时文件", written.error());
    return answer;
  }
  const std::string program = powershellPath([](std::string_view name) { return Getenv(name); },
                                             [](const std::string& p) { return Exists(p); });
  recycleRun result = run(buildRecycleCmd(program, in_path, out_path), out_path, ctx);
  auto text = ReadFile(out_path);
  if (text) {
    result.output_file = std::move(*text);
  } else {
    result.read_err = text.error();
  }
  return collectRecycleOutcomes(result);
}

recycleRun processRecycleRunner(const recycleCmd& cmd, const std::string&, const Context& ctx) {
  platform::process::Command c;
  c.path = cmd.program;
  c.args = cmd.args;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), cmd.env.begin(), cmd.env.end());
  c.env = std::move(env);
  c.merge_stderr = true;
  c.new_session = true;
  c.cancel = ctx.token();
  if (auto left = ctx.Remaining()) c.timeout = std::max(*left, std::chrono::milliseconds(1));
  recycleRun run;
  auto out = platform::process::Run(c);
  if (!out) {
    run.run_err = out.error();
    return run;
  }
  run.printed = out->stdout_data;
  run.deadline_passed = out->timed_out || (ctx.Err() && Is(*ctx.Err(), ErrContextDeadlineExceeded()));
  if (out->exit_code != 0) run.run_err = deck::Error(Sprintf("exit status %d", out->exit_code));
  return run;
}

void to_json(OJson& j, const RecycleOutcome& v) {
  j = OJson::object();
  j["path"] = v.Path;
  j["status"] = v.Status;
  if (!v.Err.empty()) j["err"] = v.Err;
}

void from_json(const OJson& j, RecycleOutcome& v) {
  v.Path = jsonText(j, "path");
  v.Status = jsonText(j, "status");
  v.Err = jsonText(j, "err");
}

void to_json(OJson& j, const recycleItem& v) {
  j = OJson::object();
  j["p"] = v.Path;
  j["d"] = v.IsDir;
}

}  // namespace deck::skillsmgr

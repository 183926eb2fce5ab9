/*
 * Holds the built-in hook recipes and turns them into handlers, requirement checks and JSON. The
 * table is built once on first use and stays unchanged, so pointers into it can be handed out.
 * RecipeList walks it for a given snapshot and environment, picks the platform's command through
 * HandlerFor, looks up the needed tools and works out whether a bridge recipe is blocked. A caller
 * that installs a recipe goes through FindRecipe, missingRequirements and HandlerFor instead. A
 * new recipe must use the requirement IDs, category IDs and platform names found here, because a
 * mismatch is not reported.
 */
#include "hookstudio/recipe.h"

#include <algorithm>

namespace deck::hookstudio {

namespace {

// Names are alternatives, and one found name is enough. Platforms holds the values platformOf
// returns, with an empty list meaning everywhere. jq is limited to posix because the PowerShell
// commands read JSON with ConvertFrom-Json, and powershell is limited to windows. A recipe can
// therefore list both, and checkRequirements drops the one that doesn't apply: format-on-edit
// needs prettier and jq on Linux, prettier and PowerShell on Windows.
const std::vector<Requirement>& requirementTable() {
  // A function-local static is built on the first call, so buildRecipes can use the table without
  // depending on the order in which globals are initialised.
  static const std::vector<Requirement> table = {
      {.ID = "prettier", .Label = "prettier", .Names = {"prettier"}, .Probe = "", .Platforms = {},
       .InstallZh = "全局安装 prettier(例如 bun add -g prettier)",
       .InstallEn = "Install prettier globally (for example bun add -g prettier)",
       .InstallURL = "https://prettier.io/docs/install"},
      {.ID = "gofmt", .Label = "gofmt", .Names = {"gofmt"}, .Probe = "", .Platforms = {},
       .InstallZh = "安装 Go 工具链,gofmt 随附", .InstallEn = "Install the Go toolchain, which ships gofmt",
       .InstallURL = "https://go.dev/dl/"},
      {.ID = "test-runner", .Label = "go / npm", .Names = {"go", "npm"}, .Probe = "", .Platforms = {},
       .InstallZh = "安装项目使用的测试工具链(Go 或 Node.js)",
       .InstallEn = "Install the toolchain your project tests with (Go or Node.js)", .InstallURL = ""},
      {.ID = "git", .Label = "git", .Names = {"git"}, .Probe = "", .Platforms = {}, .InstallZh = "安装 Git",
       .InstallEn = "Install Git", .InstallURL = "https://git-scm.com/downloads"},
      {.ID = "jq", .Label = "jq", .Names = {"jq"}, .Probe = "", .Platforms = {"posix"},
       .InstallZh = "用系统包管理器安装 jq(例如 brew install jq / apt install jq)",
       .InstallEn = "Install jq with your package manager (brew install jq / apt install jq)",
       .InstallURL = "https://jqlang.org/download/"},
      {.ID = "powershell", .Label = "PowerShell", .Names = {"pwsh", "powershell"}, .Probe = "",
       .Platforms = {"windows"}, .InstallZh = "Windows 自带 PowerShell;若被移除可安装 PowerShell 7",
       .InstallEn = "PowerShell ships with Windows; install PowerShell 7 if it was removed",
       .InstallURL = "https://learn.microsoft.com/powershell/scripting/install/installing-powershell"},
  };
  return table;
}

// Copies the named requirements in the order of the IDs given. An ID that isn't in the table adds
// nothing and raises no error, so a typing mistake leaves a tool unchecked. An empty list gives an
// empty result, as the bridge recipes use.
std::vector<Requirement> reqs(std::initializer_list<std::string_view> ids) {
  std::vector<Requirement> out;
  for (auto id : ids) {
    for (const auto& r : requirementTable())
      if (r.ID == id) out.push_back(r);
  }
  return out;
}

// The session-env recipe feeds a file the agent sources into every later
// shell command, and a cloned project's .kavra/session.env is not to be
// trusted: each value is written single-quoted and values that could leave
// the quotes (a quote or a line break in them) are skipped.
const char* kSessionEnvPosix =
    R"~~(p="$CLAUDE_PROJECT_DIR/.kavra/session.env"; [ -n "$CLAUDE_ENV_FILE" ] && [ -f "$p" ] && awk -v q="'" '/^[A-Za-z_][A-Za-z0-9_]*=/ { i = index($0, "="); v = substr($0, i + 1); if (index(v, q) || index(v, "\"") || index(v, "\r")) next; print "export " substr($0, 1, i - 1) "=" q v q }' "$p" >> "$CLAUDE_ENV_FILE"; exit 0)~~";
// In this single-quoted PowerShell pattern '' stands for one quote, so the value may hold neither
// kind of quote nor a line break, and a line that fails the match is dropped whole. -split '=', 2
// cuts at the first equals sign only: A=b=c becomes export A='b=c'.
const char* kSessionEnvWindows =
    R"~~($p = Join-Path $env:CLAUDE_PROJECT_DIR '.kavra/session.env'; if ($env:CLAUDE_ENV_FILE -and (Test-Path $p)) { Get-Content $p | Where-Object { $_ -match '^[A-Za-z_][A-Za-z0-9_]*=[^''"\r\n]*$' } | ForEach-Object { $n, $v = $_ -split '=', 2; "export $n='$v'" } | Add-Content -Path $env:CLAUDE_ENV_FILE }; exit 0)~~";

// Each entry carries one command for Windows and one for POSIX shells that do the same job, so a
// change to one belongs in the other too. The PowerShell commands all end in exit 0, and so do
// many of the shell ones: a failing formatter or logger then isn't reported as a failed hook, and
// the recipes that refuse something say so in JSON on standard output, not through the exit
// status. IDs must be unique, since FindRecipe returns the first match.
std::vector<Recipe> buildRecipes() {
  // The raw strings use ~~ as delimiter because some commands contain )" themselves, which would
  // end a plain raw string. The text {{bridge}} is a marker that HandlerFor replaces with the
  // program's own path. In test-before-stop, go.mod is looked for before package.json, so a
  // project with both runs only go test. Its POSIX form can read $? after fi because an assignment
  // from a command substitution returns that command's status. It leaves at once when
  // stop_hook_active is true, since blocking again and again could keep the turn from ending.
  std::vector<Recipe> list = {
      {.ID = "format-on-edit", .Category = "quality", .Title = R"~~(改完文件自动格式化)~~", .TitleEn = R"~~(Format files after edits)~~", .Desc = R"~~(每次写入或编辑文件后,用 prettier 格式化那个文件。)~~", .DescEn = R"~~(After every Write or Edit, run prettier on the changed file.)~~",
       .Event = "PostToolUse", .Matcher = R"~~(Edit|Write)~~",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $f = [string]$i.tool_input.file_path; if ($f) { prettier --write "$f" *> $null }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 60, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(f=$(jq -r '.tool_input.file_path // empty'); [ -n "$f" ] && prettier --write "$f" >/dev/null 2>&1; exit 0)~~", .Shell = "", .Timeout = 60, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"prettier", "jq", "powershell"}), .Risk = R"~~(会改写被编辑文件的格式;prettier 不认识的文件类型会被跳过。)~~", .RiskEn = R"~~(Rewrites formatting of edited files; unsupported file types are skipped.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks-guide")},
      {.ID = "gofmt-on-edit", .Category = "quality", .Title = R"~~(改完 Go 文件自动 gofmt)~~", .TitleEn = R"~~(gofmt Go files after edits)~~", .Desc = R"~~(写入或编辑 .go 文件后,自动用 gofmt -w 整理格式。)~~", .DescEn = R"~~(After writing or editing a .go file, run gofmt -w on it.)~~",
       .Event = "PostToolUse", .Matcher = R"~~(Edit|Write)~~",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $f = [string]$i.tool_input.file_path; if ($f -like '*.go') { gofmt -w "$f" }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 30, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(f=$(jq -r '.tool_input.file_path // empty'); case "$f" in *.go) gofmt -w "$f";; esac; exit 0)~~", .Shell = "", .Timeout = 30, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"gofmt", "jq", "powershell"}), .Risk = R"~~(只改 .go 文件的排版,不改逻辑。)~~", .RiskEn = R"~~(Only reformats .go files; logic is untouched.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks-guide")},
      {.ID = "protect-secrets", .Category = "safety", .Title = R"~~(保护敏感文件)~~", .TitleEn = R"~~(Protect secret files)~~", .Desc = R"~~(拒绝直接修改 .env、私钥(.pem/.key/id_rsa/id_ed25519)与 secrets 目录下的文件,并把原因告诉模型。)~~", .DescEn = R"~~(Deny edits to .env files, private keys (.pem/.key/id_rsa/id_ed25519) and anything under a secrets directory, telling the model why.)~~",
       .Event = "PreToolUse", .Matcher = R"~~(Edit|Write)~~",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $f = ([string]$i.tool_input.file_path) -replace '\\','/'; if ($f -match '(/\.env(\..*)?$)|(\.(pem|key)$)|(/id_(rsa|ed25519)$)|(/secrets/)') { '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Protected secret file: direct edits are blocked by a hook. Ask the user to change it by hand."}}' }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(f=$(jq -r '.tool_input.file_path // empty' | tr '\\' '/'); case "$f" in */.env|*/.env.*|*.pem|*.key|*/id_rsa|*/id_ed25519|*/secrets/*) printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Protected secret file: direct edits are blocked by a hook. Ask the user to change it by hand."}}';; esac; exit 0)~~", .Shell = "", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"jq", "powershell"}), .Risk = R"~~(命中规则的文件将无法由模型修改;路径规则可按需在编辑器里调整。)~~", .RiskEn = R"~~(Matching files can no longer be edited by the model; adjust the pattern in the editor if needed.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#pretooluse-decision-control")},
      {.ID = "notify-on-stop", .Category = "notify", .Title = R"~~(完成后桌面提醒)~~", .TitleEn = R"~~(Desktop alert when a turn finishes)~~", .Desc = R"~~(模型这一轮回复结束时,通过 Deck 的自动化桥弹出系统通知,离开电脑也不会错过。)~~", .DescEn = R"~~(When a turn finishes, raise a system notification through the Deck automation bridge.)~~",
       .Event = "Stop", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~({{bridge}})~~", .Shell = "", .Timeout = 5, .Async = true, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~({{bridge}})~~", .Shell = "", .Timeout = 5, .Async = true, .StatusMessage = "", .Args = {}},
       .Requires = reqs({}), .Risk = R"~~(需要 Deck 保持安装在当前位置;挪动安装目录后要重新安装。)~~", .RiskEn = R"~~(Deck must stay installed where it is; reinstall after moving it.)~~", .RequiresBridge = true,
       .DocURL = DocLink("/docs/en/hooks#stop")},
      {.ID = "notify-permission", .Category = "notify", .Title = R"~~(等你授权时发系统通知)~~", .TitleEn = R"~~(System alert on permission prompts)~~", .Desc = R"~~(需要你确认权限时,通过自动化桥弹出系统通知。)~~", .DescEn = R"~~(When a permission prompt is waiting for you, raise a system notification through the automation bridge.)~~",
       .Event = "Notification", .Matcher = R"~~(permission_prompt)~~",
       .Windows = {.Type = "command", .Command = R"~~({{bridge}})~~", .Shell = "", .Timeout = 5, .Async = true, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~({{bridge}})~~", .Shell = "", .Timeout = 5, .Async = true, .StatusMessage = "", .Args = {}},
       .Requires = reqs({}), .Risk = R"~~(只发通知,不会替你做决定。)~~", .RiskEn = R"~~(Only notifies; never decides for you.)~~", .RequiresBridge = true,
       .DocURL = DocLink("/docs/en/hooks#notification")},
      {.ID = "terminal-notify-on-stop", .Category = "notify", .Title = R"~~(回合结束发终端通知)~~", .TitleEn = R"~~(Terminal notification when a turn ends)~~", .Desc = R"~~(回合结束时让终端弹一条通知(OSC 9,Windows Terminal 等支持),不依赖任何外部工具。)~~", .DescEn = R"~~(Emit an OSC 9 terminal notification when a turn ends; no external tools needed.)~~",
       .Event = "Stop", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~('{"terminalSequence":"\u001b]9;Task finished\u0007"}'; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(printf '%s\n' '{"terminalSequence":"\u001b]9;Task finished\u0007"}')~~", .Shell = "", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"powershell"}), .Risk = R"~~(终端不支持 OSC 9 时什么也不会发生。)~~", .RiskEn = R"~~(Nothing happens in terminals without OSC 9 support.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#emit-terminal-notifications")},
      {.ID = "session-env", .Category = "context", .Title = R"~~(会话开始注入项目环境变量)~~", .TitleEn = R"~~(Load project env vars at session start)~~", .Desc = R"~~(会话开始时读取项目里的 .kavra/session.env(KEY=VALUE 每行一个),写入环境文件,之后的命令都能用到。)~~", .DescEn = R"~~(At session start, read .kavra/session.env (one KEY=VALUE per line) and persist it to the env file for later commands.)~~",
       .Event = "SessionStart", .Matcher = R"~~(startup|resume)~~",
       .Windows = {.Type = "command", .Command = R"~~($p = Join-Path $env:CLAUDE_PROJECT_DIR '.kavra/session.env'; if ($env:CLAUDE_ENV_FILE -and (Test-Path $p)) { Get-Content $p | Where-Object { $_ -match '^[A-Za-z_][A-Za-z0-9_]*=' } | ForEach-Object { 'export ' + $_ } | Add-Content -Path $env:CLAUDE_ENV_FILE }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(p="$CLAUDE_PROJECT_DIR/.kavra/session.env"; [ -n "$CLAUDE_ENV_FILE" ] && [ -f "$p" ] && grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$p" | sed 's/^/export /' >> "$CLAUDE_ENV_FILE"; exit 0)~~", .Shell = "", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"powershell"}), .Risk = R"~~(变量值原样写入;不要把密钥放进会提交到仓库的文件。)~~", .RiskEn = R"~~(Values are written verbatim; keep secrets out of committed files.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#persist-environment-variables")},
      {.ID = "test-before-stop", .Category = "quality", .Title = R"~~(结束前先跑测试)~~", .TitleEn = R"~~(Run tests before finishing)~~", .Desc = R"~~(回合结束前跑一遍测试(go.mod → go test,package.json → npm test);失败就用 decision: block 让模型接着修,原因带最后 20 行输出。)~~", .DescEn = R"~~(Before a turn ends, run the tests (go test for go.mod, npm test for package.json); on failure return decision: block with the last 20 output lines.)~~",
       .Event = "Stop", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; if ($i.stop_hook_active) { exit 0 }; Set-Location $env:CLAUDE_PROJECT_DIR; if (Test-Path go.mod) { $o = go test ./... 2>&1 | Out-String } elseif (Test-Path package.json) { $o = npm test 2>&1 | Out-String } else { exit 0 }; if ($LASTEXITCODE -ne 0) { $t = (($o -split "`n") | Select-Object -Last 20) -join "`n"; @{decision='block'; reason=('Tests failed. Fix them before finishing:' + "`n" + $t)} | ConvertTo-Json -Compress }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 300, .Async = false, .StatusMessage = R"~~(Running tests)~~", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(in=$(cat); [ "$(printf '%s' "$in" | jq -r '.stop_hook_active')" = "true" ] && exit 0; cd "$CLAUDE_PROJECT_DIR" || exit 0; if [ -f go.mod ]; then out=$(go test ./... 2>&1); elif [ -f package.json ]; then out=$(npm test 2>&1); else exit 0; fi; if [ $? -ne 0 ]; then printf '%s' "$out" | tail -n 20 | jq -Rsc '{decision:"block",reason:("Tests failed. Fix them before finishing:\n"+.)}'; fi; exit 0)~~", .Shell = "", .Timeout = 300, .Async = false, .StatusMessage = R"~~(Running tests)~~", .Args = {}},
       .Requires = reqs({"test-runner", "jq", "powershell"}), .Risk = R"~~(每轮结束都会跑测试,耗时取决于项目;已经因 stop hook 继续过一次时不会再拦,避免死循环。)~~", .RiskEn = R"~~(Runs tests at every turn end; skips when already continuing from a stop hook to avoid loops.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#stop-decision-control")},
      {.ID = "no-edit-on-main", .Category = "safety", .Title = R"~~(禁止在 main 分支直接改文件)~~", .TitleEn = R"~~(Block edits on the main branch)~~", .Desc = R"~~(当前在 main 或 master 分支时拒绝写入/编辑文件,提醒先开功能分支。)~~", .DescEn = R"~~(Deny Write/Edit while the project is on main or master, asking for a feature branch first.)~~",
       .Event = "PreToolUse", .Matcher = R"~~(Edit|Write)~~",
       .Windows = {.Type = "command", .Command = R"~~($b = git -C "$env:CLAUDE_PROJECT_DIR" rev-parse --abbrev-ref HEAD 2>$null; if ($b -eq 'main' -or $b -eq 'master') { '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"On the main branch: create a feature branch before editing files."}}' }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(b=$(git -C "$CLAUDE_PROJECT_DIR" rev-parse --abbrev-ref HEAD 2>/dev/null); case "$b" in main|master) printf '%s\n' '{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"On the main branch: create a feature branch before editing files."}}';; esac; exit 0)~~", .Shell = "", .Timeout = 15, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"git", "powershell"}), .Risk = R"~~(在 main 上模型将无法改任何文件,直到切到其它分支。)~~", .RiskEn = R"~~(The model cannot edit files on main until you switch branches.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#pretooluse-decision-control")},
      {.ID = "subagent-log", .Category = "record", .Title = R"~~(记录子代理结果)~~", .TitleEn = R"~~(Log subagent results)~~", .Desc = R"~~(子代理结束时,把类型、ID 和结论前 500 字追加到项目 .kavra/subagents.jsonl,方便回看。)~~", .DescEn = R"~~(When a subagent finishes, append its type, ID and the first 500 characters of its result to .kavra/subagents.jsonl.)~~",
       .Event = "SubagentStop", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $d = Join-Path $env:CLAUDE_PROJECT_DIR '.kavra'; New-Item -ItemType Directory -Force -Path $d | Out-Null; $m = [string]$i.last_assistant_message; if ($m.Length -gt 500) { $m = $m.Substring(0, 500) }; [pscustomobject]@{time = (Get-Date).ToString('o'); agent = $i.agent_type; id = $i.agent_id; summary = $m} | ConvertTo-Json -Compress | Add-Content -Path (Join-Path $d 'subagents.jsonl'); exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 15, .Async = true, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(mkdir -p "$CLAUDE_PROJECT_DIR/.kavra" && jq -c '{time:(now|todate),agent:.agent_type,id:.agent_id,summary:((.last_assistant_message // "")[0:500])}' >> "$CLAUDE_PROJECT_DIR/.kavra/subagents.jsonl"; exit 0)~~", .Shell = "", .Timeout = 15, .Async = true, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"jq", "powershell"}), .Risk = R"~~(日志会随使用增长;可以把 .kavra/ 加进 .gitignore。)~~", .RiskEn = R"~~(The log grows over time; consider adding .kavra/ to .gitignore.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#subagentstop")},
      {.ID = "precompact-save", .Category = "record", .Title = R"~~(压缩前保存完整记录)~~", .TitleEn = R"~~(Save the transcript before compaction)~~", .Desc = R"~~(上下文压缩前,把当前会话记录复制到项目 .kavra/compact/,压缩丢掉的细节随时能找回。)~~", .DescEn = R"~~(Before compaction, copy the session transcript into .kavra/compact/ so compacted details stay recoverable.)~~",
       .Event = "PreCompact", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $t = [string]$i.transcript_path; if (-not (Test-Path $t)) { exit 0 }; $d = Join-Path $env:CLAUDE_PROJECT_DIR '.kavra/compact'; New-Item -ItemType Directory -Force -Path $d | Out-Null; Copy-Item $t (Join-Path $d ((Get-Date).ToString('yyyyMMdd-HHmmss') + '.jsonl')); exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 30, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(t=$(jq -r '.transcript_path // empty'); [ -f "$t" ] || exit 0; d="$CLAUDE_PROJECT_DIR/.kavra/compact"; mkdir -p "$d" && cp "$t" "$d/$(date +%Y%m%d-%H%M%S).jsonl"; exit 0)~~", .Shell = "", .Timeout = 30, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"jq", "powershell"}), .Risk = R"~~(记录文件可能较大且含会话全文;不要提交到仓库。)~~", .RiskEn = R"~~(Transcripts can be large and contain the full conversation; keep them out of the repo.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#precompact")},
      {.ID = "stopfailure-route-hint", .Category = "resilient", .Title = R"~~(限流或过载时提示切线路)~~", .TitleEn = R"~~(Suggest switching routes on rate limits)~~", .Desc = R"~~(这一轮因限流或服务过载而失败时,发一条终端通知提醒到 Deck 里切换线路。官方规定该事件只认 terminalSequence。)~~", .DescEn = R"~~(When a turn fails on rate_limit or overloaded, emit a terminal notification suggesting a route switch in Deck. This event only honors terminalSequence.)~~",
       .Event = "StopFailure", .Matcher = R"~~(rate_limit|overloaded)~~",
       .Windows = {.Type = "command", .Command = R"~~('{"terminalSequence":"\u001b]9;Upstream is rate limited or overloaded. Switch routes in Deck and retry.\u0007"}'; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(printf '%s\n' '{"terminalSequence":"\u001b]9;Upstream is rate limited or overloaded. Switch routes in Deck and retry.\u0007"}')~~", .Shell = "", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"powershell"}), .Risk = R"~~(只是提醒,不会自动切换。)~~", .RiskEn = R"~~(Reminder only; nothing switches automatically.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#stopfailure")},
      {.ID = "prompt-branch-context", .Category = "context", .Title = R"~~(提问时附上当前分支)~~", .TitleEn = R"~~(Attach the current git branch to prompts)~~", .Desc = R"~~(每次提交提示词时,把项目当前的 git 分支作为 additionalContext 告诉模型。)~~", .DescEn = R"~~(On every prompt, pass the project's current git branch to the model as additionalContext.)~~",
       .Event = "UserPromptSubmit", .Matcher = "",
       .Windows = {.Type = "command", .Command = R"~~($b = git -C "$env:CLAUDE_PROJECT_DIR" rev-parse --abbrev-ref HEAD 2>$null; if ($LASTEXITCODE -eq 0 -and $b) { @{hookSpecificOutput = @{hookEventName = 'UserPromptSubmit'; additionalContext = "Current git branch: $b"}} | ConvertTo-Json -Compress -Depth 4 }; exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(b=$(git -C "$CLAUDE_PROJECT_DIR" rev-parse --abbrev-ref HEAD 2>/dev/null) || exit 0; jq -nc --arg b "$b" '{hookSpecificOutput:{hookEventName:"UserPromptSubmit",additionalContext:("Current git branch: "+$b)}}')~~", .Shell = "", .Timeout = 10, .Async = false, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"git", "jq", "powershell"}), .Risk = R"~~(每条提示词都会多一行上下文。)~~", .RiskEn = R"~~(Adds one context line to every prompt.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#userpromptsubmit-decision-control")},
      {.ID = "shell-audit-log", .Category = "record", .Title = R"~~(记录执行过的命令)~~", .TitleEn = R"~~(Log executed shell commands)~~", .Desc = R"~~(每条 shell 命令执行后,把时间与命令追加到项目 .kavra/commands.log(后台运行,不拖慢)。)~~", .DescEn = R"~~(After every shell command, append the time and command to .kavra/commands.log (runs in the background).)~~",
       .Event = "PostToolUse", .Matcher = R"~~(Bash|PowerShell)~~",
       .Windows = {.Type = "command", .Command = R"~~($i = [Console]::In.ReadToEnd() | ConvertFrom-Json; $d = Join-Path $env:CLAUDE_PROJECT_DIR '.kavra'; New-Item -ItemType Directory -Force -Path $d | Out-Null; Add-Content -Path (Join-Path $d 'commands.log') -Value ((Get-Date).ToString('o') + ' ' + [string]$i.tool_input.command); exit 0)~~", .Shell = R"~~(powershell)~~", .Timeout = 10, .Async = true, .StatusMessage = "", .Args = {}},
       .Posix = {.Type = "command", .Command = R"~~(mkdir -p "$CLAUDE_PROJECT_DIR/.kavra" && jq -r '(now|todate) + " " + (.tool_input.command // "")' >> "$CLAUDE_PROJECT_DIR/.kavra/commands.log"; exit 0)~~", .Shell = "", .Timeout = 10, .Async = true, .StatusMessage = "", .Args = {}},
       .Requires = reqs({"jq", "powershell"}), .Risk = R"~~(命令里如果带了密钥也会被记下;不要提交这个日志。)~~", .RiskEn = R"~~(Secrets typed into commands get logged too; keep the log out of the repo.)~~", .RequiresBridge = false,
       .DocURL = DocLink("/docs/en/hooks#posttooluse")},
  };
  // session-env takes its final commands and risk texts from here, not from its table entry, so
  // edits to those four fields in the table have no effect.
  for (auto& r : list) {
    if (r.ID != "session-env") continue;
    // A line NAME=a b comes out as export NAME='a b'. Inside single quotes the shell expands
    // neither $ nor backticks, so a value such as $(id) stays plain text. awk passes over a line
    // whose value holds a quote of either kind or a carriage return, and a line that doesn't start
    // with a valid name followed by an equals sign.
    r.Posix.Command = kSessionEnvPosix;
    r.Windows.Command = kSessionEnvWindows;
    // The table's texts speak of values written verbatim, which doesn't fit the commands assigned
    // above, so both languages are replaced together.
    r.Risk = "环境文件会被当作 shell 脚本执行:只写入 NAME=value 行,值一律加单引号,含引号或换行的值会被跳过;"
             "不要把密钥放进会提交到仓库的文件。";
    r.RiskEn = "The env file is executed as a shell script: only NAME=value lines are written, each value "
               "single-quoted, and values holding a quote or a line break are skipped; keep secrets out of "
               "committed files.";
  }
  return list;
}

// Shows a template as it is stored, so a bridge recipe still has {{bridge}} as its command here;
// the resolved form is the separate handler entry in the RecipeView JSON. Optional fields at their
// empty, zero or false value are left out, so a reader must treat an absent key as that default.
Json templateJson(const HandlerTemplate& t) {
  Json j{{"type", t.Type}, {"command", t.Command}};
  if (!t.Args.empty()) j["args"] = t.Args;
  if (!t.Shell.empty()) j["shell"] = t.Shell;
  if (t.Timeout) j["timeout"] = t.Timeout;
  if (t.Async) j["async"] = true;
  if (!t.StatusMessage.empty()) j["statusMessage"] = t.StatusMessage;
  return j;
}

// Folds system names into the two the requirement table knows: windows stays windows, and
// everything else, such as darwin or linux, becomes posix. The comparison is exact, so Windows
// with a capital letter would count as posix.
std::string platformOf(std::string_view goos) { return goos == "windows" ? "windows" : "posix"; }

}  // namespace

// Built on first use and const afterwards. FindRecipe and RecipeView::R hand out pointers into
// this vector, which stay valid only because it is never resized or replaced.
const std::vector<Recipe>& Recipes() {
  static const std::vector<Recipe> list = buildRecipes();
  return list;
}

// The order here is the order in the JSON. The first value of each group must equal the Category
// of its recipes; nothing checks this, so a recipe with another category is still listed but
// matches no group.
const std::vector<GroupSpec>& RecipeCategories() {
  static const std::vector<GroupSpec> cats = {
      {"quality", "代码质量", "Code quality"},       {"safety", "安全护栏", "Safety rails"},
      {"notify", "提醒", "Notifications"},           {"context", "上下文与环境", "Context & environment"},
      {"record", "记录与留档", "Records"},           {"resilient", "出错应对", "When things fail"},
  };
  return cats;
}

// Compares the ID exactly, letter case included, and gives null for an unknown one, which plan()
// turns into the unknown-recipe error. The pointer belongs to the static list and must not be
// freed.
const Recipe* FindRecipe(std::string_view id) {
  for (const auto& r : Recipes())
    if (r.ID == id) return &r;
  return nullptr;
}

// Copies the template for the given system and fills in what depends on this machine. With exePath
// /opt/deck, notify-on-stop becomes command /opt/deck with args --hook, async, timeout 5 and form
// exec. gofmt-on-edit has neither the marker nor args, so it keeps its command text and gets form
// shell. An empty exePath gives a bridge recipe an empty command; RecipeList tests for that case
// itself.
Handler Recipe::HandlerFor(std::string_view goos, std::string_view exePath) const {
  const HandlerTemplate& t = goos == "windows" ? Windows : Posix;
  Handler h;
  h.Type = t.Type;
  h.Command = t.Command;
  h.Shell = t.Shell;
  h.Async = t.Async;
  h.StatusMessage = t.StatusMessage;
  // Args stays unset for an empty template list instead of being set to an empty one, because the
  // form below is chosen by whether Args is present.
  if (!t.Args.empty()) h.Args = t.Args;
  // The whole command must equal the marker; one that merely contains it is left as it is.
  if (t.Command == "{{bridge}}") {
    h.Command = std::string(exePath);
    h.Args = std::vector<std::string>{"--hook"};
    h.Async = true;
  }
  // Zero means the template sets no limit, and then the handler's Timeout isn't touched.
  if (t.Timeout > 0) h.Timeout = t.Timeout;
  // Must come after the bridge step, which adds Args: a command with an argument list is exec, one
  // without is a line for the shell.
  if (h.Type == "command") h.Form = h.Args ? "exec" : "shell";
  return h;
}

// Gives one status for each requirement that applies to the platform, found or not, in the
// recipe's order. Tools are looked up through env on each call; this function keeps no results.
std::vector<RequirementStatus> checkRequirements(const Recipe& r, const Env& env) {
  const std::string platform = platformOf(env.GOOS);
  std::vector<RequirementStatus> out;
  for (const auto& req : r.Requires) {
    // A requirement for the other platform is left out entirely, so it counts neither as found nor
    // as missing.
    if (!req.Platforms.empty() && std::find(req.Platforms.begin(), req.Platforms.end(), platform) == req.Platforms.end())
      continue;
    RequirementStatus st{req, false, {}};
    if (req.Probe == "gitbash") {
      st.Path = env.GitBash();
      st.Found = !st.Path.empty();
    } else {
      for (const auto& n : req.Names) {
        // The first name found wins and its path is reported. For test-runner that means npm isn't
        // looked up once go is found, and pwsh is preferred to powershell.
        if (auto p = env.look(n); !p.empty()) {
          st.Found = true;
          st.Path = p;
          break;
        }
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

// An empty result means the recipe's tools are present on this platform. plan() uses it either to
// refuse the recipe or, when the request ignores missing tools, to list them in the plan.
std::vector<RequirementStatus> missingRequirements(const Recipe& r, const Env& env) {
  auto all = checkRequirements(r, env);
  std::erase_if(all, [](const RequirementStatus& s) { return s.Found; });
  return all;
}

// Describes every recipe, blocked or not, so the caller can show why one can't be installed. snap
// may be null: the bridge then counts as not installed, and the bridge recipes are marked
// bridge-missing.
RecipesResult RecipeList(const Snapshot* snap, const Env& env) {
  RecipesResult out;
  out.BridgeInstalled = snap && snap->BridgeInstalled;
  const HookSet* user = snap ? snap->Set(kScopeUser) : nullptr;
  // Tells whether a bridge handler already sits on the event in the user settings, the same test
  // plan() makes before it refuses a recipe. Keep both in step, or a recipe shown as installable
  // will be refused later. Only the user scope is searched.
  auto bridgeOn = [&](const std::string& event) {
    if (!user) return false;
    auto it = user->Events.find(event);
    if (it == user->Events.end()) return false;
    for (const auto& g : it->second) {
      // A group can lack a handler list; it is skipped before the dereference below.
      if (!g.Handlers) continue;
      for (const auto& h : *g.Handlers)
        if (h.ManagedKind == "bridge") return true;
    }
    return false;
  };
  for (const auto& r : Recipes()) {
    RecipeView v;
    v.R = &r;
    v.Platform = platformOf(env.GOOS);
    // Resolved for the current system with the same call plan() makes, so the view shows the
    // command an installation would write.
    v.H = r.HandlerFor(env.GOOS, env.ExePath);
    v.Requirements = checkRequirements(r, env);
    // Missing tools are only counted. They don't block the recipe here, as plan() can accept them
    // when the request says so.
    v.Missing = static_cast<int>(std::count_if(v.Requirements.begin(), v.Requirements.end(),
                                               [](const RequirementStatus& s) { return !s.Found; }));
    // The first matching reason is reported: no bridge, then no known program path for HandlerFor
    // to put in, then an event the bridge already handles. Recipes that don't need the bridge skip
    // this block and keep the default Installable of RecipeView.
    if (r.RequiresBridge) {
      if (!out.BridgeInstalled) {
        v.BlockedCode = "bridge-missing";
        v.BlockedMsg = "需要先安装「自动化桥」";
      } else if (env.ExePath.empty()) {
        v.BlockedCode = "exe-unknown";
        v.BlockedMsg = "无法确定 Deck 程序位置";
      } else if (bridgeOn(r.Event)) {
        v.BlockedCode = "already-present";
        v.BlockedMsg = "自动化桥已经接管了这个事件";
      }
      // Relies on BlockedCode still being empty when none of the cases above applied, so a new
      // case must set a code, not just a message.
      v.Installable = v.BlockedCode.empty();
    }
    out.Recipes.push_back(std::move(v));
  }
  return out;
}

// Probe, platforms and the install link appear only when set. An absent platforms key means the
// requirement applies everywhere.
Json ToJson(const Requirement& r) {
  Json j{{"id", r.ID}, {"label", r.Label}, {"names", r.Names}};
  if (!r.Probe.empty()) j["probe"] = r.Probe;
  if (!r.Platforms.empty()) j["platforms"] = r.Platforms;
  j["installZh"] = r.InstallZh;
  j["installEn"] = r.InstallEn;
  if (!r.InstallURL.empty()) j["installUrl"] = r.InstallURL;
  return j;
}

// Adds found and path to the requirement's own fields in one flat object, so neither name may be
// used by the Requirement JSON. path is left out when no tool was found.
Json ToJson(const RequirementStatus& r) {
  Json j = ToJson(r.Req);
  j["found"] = r.Found;
  if (!r.Path.empty()) j["path"] = r.Path;
  return j;
}

// Puts the recipe and its state on this machine into one object. windows and posix are the stored
// templates, and handler is the one resolved for this system. requires lists the recipe's tools
// for all platforms, while requirements holds just those checked here with their status:
// protect-secrets on Windows has jq and PowerShell in requires but only PowerShell in
// requirements.
Json ToJson(const RecipeView& v) {
  const Recipe& r = *v.R;
  Json j{{"id", r.ID}, {"category", r.Category}, {"title", r.Title}, {"titleEn", r.TitleEn}, {"desc", r.Desc},
         {"descEn", r.DescEn}, {"event", r.Event}};
  if (!r.Matcher.empty()) j["matcher"] = r.Matcher;
  j["windows"] = templateJson(r.Windows);
  j["posix"] = templateJson(r.Posix);
  if (!r.Requires.empty()) {
    Json reqs = Json::array();
    for (const auto& q : r.Requires) reqs.push_back(ToJson(q));
    j["requires"] = reqs;
  }
  j["risk"] = r.Risk;
  j["riskEn"] = r.RiskEn;
  if (r.RequiresBridge) j["requiresBridge"] = true;
  j["docUrl"] = r.DocURL;
  j["platform"] = v.Platform;
  j["handler"] = ToJson(v.H);
  Json reqs = Json::array();
  for (const auto& s : v.Requirements) reqs.push_back(ToJson(s));
  j["requirements"] = reqs;
  j["missing"] = v.Missing;
  j["installable"] = v.Installable;
  // RecipeList sets code and message together, so a recipe that isn't blocked has neither key.
  if (!v.BlockedCode.empty()) j["blockedCode"] = v.BlockedCode;
  if (!v.BlockedMsg.empty()) j["blockedMsg"] = v.BlockedMsg;
  return j;
}

// The categories come from the fixed table, not from the recipes in r, so the full set is sent
// even when r holds no recipes. bridgeInstalled stands at the top level, apart from each recipe's
// own blocked code.
Json ToJson(const RecipesResult& r) {
  Json cats = Json::array();
  for (const auto& c : RecipeCategories()) cats.push_back(ToJson(c));
  Json list = Json::array();
  for (const auto& v : r.Recipes) list.push_back(ToJson(v));
  return Json{{"categories", cats}, {"recipes", list}, {"bridgeInstalled", r.BridgeInstalled}};
}

}  // namespace deck::hookstudio

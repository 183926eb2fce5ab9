/*
 * Turns a loaded snapshot of hook settings into a list of issues, each with a code, a severity and
 * a message. Check walks the sets, events, groups and handlers, and appends what checkMatcher and
 * checkHandler return; the latter passes http and command handlers on to checkHTTP and
 * checkCommand. Facts about the machine, such as programs on the PATH and existing files, come in
 * through Env. Annotate has to run on the snapshot beforehand if hooks installed by Deck are to be
 * reported, because checkHandler looks for the ManagedBy mark it sets.
 */
#include "hookstudio/health.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "hookstudio/load.h"
#include "hookstudio/matcher.h"

namespace deck::hookstudio {

namespace {

using Params = std::map<std::string, std::string>;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The finding's place: its set, event and group/handler indexes.
struct Where {
  // Null for an issue about the snapshot as a whole; make then leaves scope, file and plugin
  // empty. It is a borrowed pointer, as event is a borrowed view, so a Where must not outlive the
  // snapshot it points into.
  const HookSet* set = nullptr;
  std::string_view event;
  // -1 means that the issue concerns no particular group, and in k no particular handler. A
  // finding about a matcher therefore has a real j and k = -1.
  int j = -1;
  int k = -1;
};

// Every issue is built here, so position and set details are filled in the same way throughout.
// The code and the params carry the machine-readable part, beside the message text.
Issue make(const Where& w, std::string code, std::string severity, std::string message, std::string fix,
           Params params = {}) {
  Issue i;
  i.Code = std::move(code);
  i.Severity = std::move(severity);
  i.Message = std::move(message);
  i.Fix = std::move(fix);
  i.Params = std::move(params);
  i.MatcherIndex = w.j;
  i.HandlerIndex = w.k;
  if (w.set) {
    i.Scope = w.set->Scope;
    i.File = w.set->File;
    i.PluginID = w.set->PluginID;
  }
  i.Event = std::string(w.event);
  return i;
}

// Events on which a handler's if condition is evaluated; checkHandler reports an if on any other
// event as one that keeps the hook from running.
const std::vector<std::string> kIfEvents = {"PreToolUse", "PostToolUse", "PostToolUseFailure", "PermissionRequest",
                                            "PermissionDenied"};

// A kind without a translation is returned as it is, including the empty string checkHandler
// passes for a field that has no entry in handlerFieldKinds.
std::string kindZh(std::string_view kind) {
  if (kind == "string") return "字符串";
  if (kind == "number") return "数字";
  if (kind == "boolean") return "布尔值(true / false)";
  if (kind == "object") return "对象";
  if (kind == "string[]") return "字符串数组";
  return std::string(kind);
}

// Lower case with the leading dot, because lookups go through ToLowerASCII(extOf(...)). An entry
// in another form would never match.
const std::set<std::string, std::less<>> kScriptExts = {".sh", ".bash", ".zsh", ".ps1", ".py",  ".js",  ".mjs",
                                                        ".cjs", ".ts",  ".rb",  ".pl",  ".bat", ".cmd", ".exe"};
// Compared with the lower-cased last part of the command's first word, so a full path to
// python.exe is recognised as well as a plain python. The .exe names need their own entries since
// the extension is not stripped.
const std::set<std::string, std::less<>> kInterpreters = {
    "bash", "sh",   "zsh",  "node",        "python",         "python3",  "py",       "pwsh",     "powershell",
    "powershell.exe", "pwsh.exe", "ruby", "perl", "deno", "bun", "bash.exe", "node.exe", "python.exe"};
// Shell keywords and builtins that need not exist as programs on the PATH. Without this list, a
// command such as "cd sub && make" would be reported as command-not-found because of its first
// word.
const std::set<std::string, std::less<>> kShellWords = {
    "echo", "printf", "cd",   "test", "[",    "[[",    "if",   "then",   "fi",     "for",   "while",
    "do",   "done",   "case", "esac", "exit", "true",  "false", "export", "set",    "source", ".",
    "read", "eval",   "exec", "local", "return", "trap", "{",   "(",      "!",      "command", "type"};

std::string fileName(std::string_view w) {
  const size_t at = w.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? w : w.substr(at + 1));
}

// Works on the last path part, so a dot in a directory name does not count: "a.b/run" gives an
// empty string, "x.tar.gz" gives ".gz". A name that starts with its only dot is returned whole.
std::string extOf(std::string_view w) {
  const std::string name = fileName(w);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool hasSlash(std::string_view w) { return w.find_first_of("/\\") != std::string_view::npos; }

// Checks the one word of a shell command that was recognised as a script: first whether the file
// exists, then whether a shell that can run it is there. The two parts are independent, so a
// missing .sh file can also produce a Git Bash finding.
std::vector<Issue> checkScript(const Where& w, const Handler& h, std::string_view projectDir,
                               const PlaceholderValues& values, const Env& env, std::string_view word) {
  std::vector<Issue> out;
  const bool windows = env.GOOS == "windows";
  std::string p = expandHome(substitutePlaceholders(word, values), env.Home);
  const std::string ext = ToLowerASCII(extOf(p));
  // A placeholder without a known value or a remaining $ means the real path is known only at run
  // time. The existence test is skipped then, but the extension checks below still apply.
  bool checkable = !hasPlaceholder(p) && p.find('$') == std::string::npos;
  if (windows && p.starts_with("/")) {
    // Git Bash writes drives as a leading folder, so "/c/tools/a.sh" becomes "C:\tools\a.sh"
    // before the file is looked up. Another rooted path, such as "/usr/bin/x", has no drive letter
    // to translate and is not checked for existence.
    static const RE2 drive("^/([a-zA-Z])/(.*)$");
    std::string letter, rest;
    if (RE2::FullMatch(p, drive, &letter, &rest)) {
      std::replace(rest.begin(), rest.end(), '/', '\\');
      p = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])))) + ":\\" + rest;
    } else {
      checkable = false;
    }
  }
  if (checkable) {
    const bool abs = execPathKind(p) == kAbsolutePath;
    // A relative path is resolved against the project folder. With no project folder it stays
    // relative, fails the condition below and yields no finding, since there is nothing to resolve
    // it against.
    if (!abs && !p.starts_with("/") && !projectDir.empty()) p = JoinPath(projectDir, p);
    if ((execPathKind(p) == kAbsolutePath || p.starts_with("/")) && !env.exists(p)) {
      out.push_back(make(w, "script-missing", "error", "脚本文件不存在:" + p,
                         "确认路径(相对路径以项目根为准),或用 ${...} 占位符引用", {{"path", p}}));
    }
  }
  if (windows) {
    if (ext == ".ps1") {
      // Without Git Bash a command with no shell set goes to PowerShell, where a .ps1 script fits;
      // hence the warning needs Git Bash to be present.
      if (h.Shell != "powershell" && !env.GitBash().empty()) {
        out.push_back(make(w, "ps1-needs-powershell", "warn", ".ps1 脚本在默认的 Git Bash 里不能直接运行",
                           "把 shell 设为 powershell,或写成 powershell -File \"脚本路径\""));
      }
    } else if (ext == ".sh" || ext == ".bash") {
      if (h.Shell == "powershell") {
        out.push_back(make(w, "sh-in-powershell", "error", "shell 设为 powershell,却要运行 .sh 脚本",
                           "删掉 shell 让它用 Git Bash 运行,或改写成 .ps1"));
      } else if (env.GitBash().empty()) {
        out.push_back(make(w, "sh-needs-gitbash", "error", "Windows 上运行 .sh 脚本需要 Git Bash,本机没有找到",
                           "安装 Git for Windows,或把脚本改写成 PowerShell 并设 shell 为 powershell"));
      }
    }
  } else if (ext == ".ps1" && env.look("pwsh").empty() && env.look("powershell").empty()) {
    out.push_back(make(w, "ps1-no-powershell", "error", "要运行 .ps1 脚本,但本机没有 PowerShell",
                       "安装 PowerShell 7,或改写成 shell 脚本"));
  }
  return out;
}

// Names referenced as $NAME or ${NAME} in the header values, once each, in
// header-name order and then order of appearance.
std::vector<std::string> headerRefs(const Handler& h) {
  // The cast to unsigned char is required: passing a negative char, as a non-ASCII byte can be, to
  // isalpha or isalnum is undefined behaviour.
  auto identStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string> names;
  for (const auto& [name, value] : h.Headers) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '$' || i + 1 >= value.size()) continue;
      size_t b = i + 1;
      const bool braced = value[b] == '{';
      if (braced) ++b;
      // A $ that is not followed by a name start is passed over by one character only, so in "$$A"
      // the second $ is still examined and A is found.
      if (b >= value.size() || !identStart(value[b])) continue;
      size_t e = b;
      while (e < value.size() && ident(value[e])) ++e;
      if (braced && (e >= value.size() || value[e] != '}')) continue;
      const std::string n = value.substr(b, e - b);
      if (!contains(names, n)) names.push_back(n);
      // Leaves i on the last character of the reference, and the loop's increment then steps past
      // it. For "${AB}" e is 4, the closing brace, so scanning goes on at 5; for "$AB" e is 3, one
      // past the name, so i becomes 2.
      i = braced ? e : e - 1;
    }
  }
  return names;
}

bool loopback(std::string_view host) {
  in_addr v4{};
  in6_addr v6{};
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address holds its four IPv4 octets in bytes 12 to 15, so byte 12 is the one
    // to compare with 127.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::vector<Issue> checkMatcher(const HookSet& set, const EventSpec* spec, std::string_view event, int j,
                                std::string_view m, const Env& env) {
  std::vector<Issue> out;
  // With an unknown event there are no rules to check against, and an empty matcher or "*" needs
  // no check. Past this line spec is not null.
  if (!spec || m.empty() || m == "*") return out;
  const Where w{&set, event, j, -1};
  const std::string ms(m);
  // Ends the check here: if the event ignores the matcher, findings about its syntax would be of
  // no use.
  if (!spec->MatcherSupported) {
    out.push_back(make(w, "matcher-ignored", "warn",
                       Sprintf("%s 不支持 matcher,这里写的「%s」会被静默忽略,每次都会触发", event, m),
                       "删掉 matcher;需要过滤就在脚本里判断输入", {{"event", std::string(event)}, {"matcher", ms}}));
    return out;
  }
  const MatcherClass c = ClassifyMatcher(m, spec->NarrowExact);
  if (c.Kind == "regex" && !c.CompileError.empty()) {
    // A pattern that fails to compile is an error only when the syntax itself is bad. One that
    // merely uses JavaScript features the local engine lacks may still work at run time, so it is
    // reported as info.
    if (c.Unsupported) {
      out.push_back(make(w, "matcher-js-only", "info", "matcher 用了前后瞻或反向引用等 JS 正则语法,本地无法完整校验",
                         "在试运行台里用样例载荷确认能命中", {{"matcher", ms}, {"error", c.CompileError}}));
    } else {
      out.push_back(make(w, "matcher-invalid-regex", "error", "matcher 不是合法的正则表达式:" + c.CompileError,
                         "修正括号、转义等语法;只想精确匹配多个名字时用 A|B 的写法",
                         {{"matcher", ms}, {"error", c.CompileError}}));
    }
  }
  // The | is left out of the character list on purpose, as it separates the file names:
  // "a.txt|b.txt" passes, while "*.txt" is reported.
  if (event == "FileChanged" && m.find_first_of("^$*+?()[]{}\\") != std::string_view::npos) {
    out.push_back(make(w, "filechanged-literal", "warn",
                       "FileChanged 的 matcher 会按 | 拆成字面文件名去监视,正则写法不会生效",
                       "写成 .envrc|.env 这样的文件名列表", {{"matcher", ms}}));
  }
  if (spec->MatcherField == "tool_name" && c.Kind == "exact") {
    for (const auto& n : c.Names) {
      size_t seps = 0;
      // Counts separators without overlap. "mcp__files" has one, so it names a server but no tool
      // and gets the warning, with "mcp__files__.*" as the suggestion; "mcp__files__read" has two
      // and passes.
      for (size_t at = n.find("__"); at != std::string::npos; at = n.find("__", at + 2)) ++seps;
      if (n.starts_with("mcp__") && seps < 2) {
        out.push_back(make(w, "mcp-matcher-exact", "warn", Sprintf("「%s」会被当作精确名字比较,匹配不到任何 MCP 工具", n),
                           Sprintf("要匹配这个服务器的所有工具,写成 %s__.*", n), {{"value", n}}));
      }
    }
    if (env.GOOS == "windows" && contains(c.Names, "Bash") && !contains(c.Names, "PowerShell")) {
      out.push_back(make(w, "windows-powershell-tool", "info",
                         "Windows 上命令可能走 PowerShell 工具,只写 Bash 的 matcher 在那里不会触发",
                         "检查 shell 命令的 hook 建议写成 Bash|PowerShell"));
    }
  }
  return out;
}

// Runs the general checks first and the ones for the handler's type last. Only a malformed handler
// and an unknown type end it early; the other problems are collected side by side, so one handler
// can return several issues. A null spec stands for an unknown event and skips the test for
// supported types.
std::vector<Issue> checkHandler(const Snapshot& snap, const HookSet& set, const EventSpec* spec,
                                std::string_view event, int j, int k, const Handler& h, const Env& env) {
  std::vector<Issue> out;
  const Where w{&set, event, j, k};
  // The other fields of a handler that could not be read mean little, so this is the one finding
  // for it.
  if (!h.Malformed.empty()) {
    out.push_back(make(w, "handler-malformed", "error", h.Malformed, "打开文件手动修正这一条",
                       {{"detail", h.Malformed}, {"detailCode", h.MalformedCode}}));
    return out;
  }
  for (const auto& field : h.TypeErrors) {
    auto it = handlerFieldKinds().find(field);
    const std::string want = it == handlerFieldKinds().end() ? std::string() : it->second;
    out.push_back(make(w, "field-type-invalid", "error",
                       Sprintf("字段「%s」的值类型不对,应该是%s;该工具不会按预期读取它", field, kindZh(want)),
                       "打开文件把它改成正确的类型(例如数字不加引号),或在编辑里重新填写这个字段;没改之前保存会原样保留它",
                       {{"field", field}, {"want", want}, {"wantZh", kindZh(want)}}));
  }
  if (h.ManagedBy == "deck") {
    // Classifies again instead of using the stored kind, because the stale flag is not kept on the
    // handler by Annotate.
    if (classifyManaged(h, env.ExePath, env).stale) {
      out.push_back(make(w, "managed-stale", "warn", "这条由 Deck 安装的 hook 指向的程序已经不存在(可能挪过安装位置)",
                         "到「自动化桥」或「命令守卫」卡片里重新安装一次"));
    } else {
      out.push_back(make(w, "managed-by-deck", "info", "这条 hook 由 Deck 安装和维护",
                         "请在「自动化桥」或「命令守卫」卡片里开关它", {{"kind", h.ManagedKind}}));
    }
  }
  if (!FindHookType(h.Type)) {
    out.push_back(make(w, "type-unknown", "error", Sprintf("未知的 hook 类型「%s」", h.Type),
                       "type 只能是 command、http、mcp_tool、prompt、agent 之一", {{"type", h.Type}}));
    return out;
  }
  // Does not return: the type is known, so its own required fields are still checked below, even
  // though the event does not support it.
  if (spec && !contains(spec->HookTypes, h.Type)) {
    const std::string supported = join(spec->HookTypes, " / ");
    out.push_back(make(w, "type-unsupported", "error", Sprintf("%s 事件不支持 %s 类型的 hook,它会被跳过", event, h.Type),
                       "改用该事件支持的类型:" + supported,
                       {{"event", std::string(event)}, {"type", h.Type}, {"supported", supported}}));
  }
  if (!h.If.empty() && !contains(kIfEvents, event)) {
    out.push_back(make(w, "if-never-runs", "error", "if 只在工具事件上求值;在其它事件上设置了 if 的 hook 永远不会运行",
                       "删掉 if,或把这条 hook 移到工具事件上", {{"event", std::string(event)}}));
  }
  // The branches exclude each other and the limits themselves pass: 3600 gives no timeout-large
  // warning. A SessionEnd hook with 7200 gets timeout-large alone, as the 60-second branch is
  // reached only for values up to 3600.
  if (h.Timeout) {
    const double t = *h.Timeout;
    if (t <= 0) {
      out.push_back(make(w, "timeout-invalid", "error", "timeout 必须是大于 0 的秒数", "删掉 timeout 使用默认值,或填一个正数"));
    } else if (t > 3600) {
      out.push_back(make(w, "timeout-large", "warn", Sprintf("timeout 为 %g 秒,异常大;hook 卡住时会一直拖着", t),
                         "一般几十秒足够;长任务用 async 放到后台", {{"timeout", Sprintf("%g", t)}}));
    } else if (event == "SessionEnd" && t > 60) {
      out.push_back(make(w, "timeout-sessionend", "info", "SessionEnd 的预算最多放宽到 60 秒,更长的 timeout 不会生效",
                         "把 timeout 控制在 60 秒内"));
    }
  } else if (event == "SessionEnd" && (h.Type == "command" || h.Type == "http" || h.Type == "mcp_tool")) {
    out.push_back(make(w, "sessionend-default-budget", "info", "没设 timeout 的 SessionEnd hook 默认只有 1.5 秒,超时会被直接结束",
                       "清理任务需要更久就设置 timeout(最多 60 秒),或用环境变量调大预算",
                       {{"env", "CLAUDE_CODE_SESSIONEND_HOOKS_TIMEOUT_MS"}, {"budget", "1.5"}, {"max", "60"}}));
  }
  if (h.Once && set.Scope != kScopePlugin) {
    out.push_back(make(w, "once-ignored", "warn", "once 只在技能 frontmatter 里生效,写在设置文件里会被忽略,hook 每次都会运行",
                       "删掉 once;只想运行一次就在脚本里自己记录状态"));
  }
  if ((h.Async || h.AsyncRewake) && h.Type != "command") {
    out.push_back(make(w, "async-non-command", "warn", "async / asyncRewake 只对 command 类型有效", "删掉这个字段"));
  }
  if (h.ContinueOnBlock && h.Type != "prompt") {
    out.push_back(make(w, "continueonblock-non-prompt", "info", "continueOnBlock 只对 prompt 类型有效", "删掉这个字段"));
  }
  // Collects what checkHTTP or checkCommand returns. The mcp_tool, prompt and agent checks are
  // short and write to out directly.
  std::vector<Issue> more;
  if (h.Type == "http") {
    more = checkHTTP(snap, set, event, j, k, h);
  } else if (h.Type == "command") {
    more = checkCommand(set, event, j, k, h, snap.ProjectDir, env);
  } else if (h.Type == "mcp_tool") {
    if (TrimSpace(h.Server).empty() || TrimSpace(h.Tool).empty())
      out.push_back(make(w, "mcp-missing", "error", "mcp_tool 必须同时填写 server 和 tool", "补上 MCP 服务器名与工具名"));
    if (event == "Setup")
      out.push_back(make(w, "mcp-setup-skipped", "warn", "Setup 上的 mcp_tool hook 总是被跳过", "改用 command 类型"));
  } else if (h.Type == "prompt" || h.Type == "agent") {
    if (TrimSpace(h.Prompt).empty())
      out.push_back(make(w, "prompt-missing", "error", "prompt / agent 类型必须填写 prompt",
                         "写下要模型判断的内容,用 $ARGUMENTS 引用输入"));
  }
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

// Empty text fields and params are left out, but both indexes are written even when they are -1,
// so a reader of the JSON can rely on those keys.
Json ToJson(const Issue& i) {
  Json j{{"code", i.Code}, {"severity", i.Severity}, {"message", i.Message}};
  if (!i.Fix.empty()) j["fix"] = i.Fix;
  if (!i.Params.empty()) j["params"] = i.Params;
  if (!i.Scope.empty()) j["scope"] = i.Scope;
  if (!i.File.empty()) j["file"] = i.File;
  if (!i.PluginID.empty()) j["pluginId"] = i.PluginID;
  if (!i.Event.empty()) j["event"] = i.Event;
  j["matcherIndex"] = i.MatcherIndex;
  j["handlerIndex"] = i.HandlerIndex;
  return j;
}

// Marks handlers that classifyManaged recognises, changing the snapshot in place. Handlers it does
// not recognise keep whatever marks they had, and groups without a handler list are skipped.
void Annotate(Snapshot& snap, const Env& env) {
  for (auto& set : snap.Sets) {
    for (auto& [name, groups] : set.Events) {
      for (auto& g : groups) {
        if (!g.Handlers) continue;
        for (auto& h : *g.Handlers) {
          auto c = classifyManaged(h, env.ExePath, env);
          if (c.kind.empty()) continue;
          h.ManagedBy = "deck";
          h.ManagedKind = c.kind;
        }
      }
    }
  }
}

// Edit distance counted in characters rather than bytes: insertion, deletion and replacement cost
// 1 each, so "stp" and "stop" are 1 apart. Case counts as a difference here; closestEvent lowers
// both names first.
int levenshtein(std::string_view a, std::string_view b) {
  auto points = [](std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte tells how many bytes the UTF-8 character takes. They are packed undecoded
      // into one integer, which is enough because the values are only compared for equality. The
      // bound in the loop below keeps a truncated last character from reading past the end.
      const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = 0;
      for (size_t k = 0; k < n && i + k < s.size(); ++k) cp = (cp << 8) | static_cast<unsigned char>(s[i + k]);
      out.push_back(cp);
      i += n;
    }
    return out;
  };
  const auto pa = points(a), pb = points(b);
  // Two rows replace the full table: prev holds the distances for the first i - 1 characters of a,
  // cur those for i. The starting row 0, 1, 2, ... is the cost of building each prefix of b from
  // nothing.
  std::vector<int> prev(pb.size() + 1), cur(pb.size() + 1);
  for (size_t j = 0; j <= pb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= pa.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= pb.size(); ++j) {
      const int sub = prev[j - 1] + (pa[i - 1] == pb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The last swap has moved the finished row into prev. If a is empty the loop never ran, and this
  // is still the starting value, the length of b.
  return prev[pb.size()];
}

// Suggests a known event for a misspelt one. Names are compared in lower case, so one that is
// wrong only in its capitals has distance 0 and finds its match; on a tie the earlier catalogue
// entry stays.
std::string closestEvent(std::string_view name) {
  const std::string ln = ToLowerASCII(name);
  const EventSpec* best = nullptr;
  int bestD = 0;
  for (const auto& e : Events()) {
    const int d = levenshtein(ln, ToLowerASCII(e.Name));
    if (!best || d < bestD) {
      best = &e;
      bestD = d;
    }
  }
  // Up to 3 edits are accepted for any length, and longer names may differ by a third of their
  // bytes: a name of 18 bytes may be 6 edits away. Beyond that the result is empty and Check
  // offers general advice instead.
  if (best && (bestD <= 3 || bestD <= static_cast<int>(name.size() / 3))) return best->Name;
  return {};
}

// Splits into two forms that share little. When args are present, even as an empty list, the
// command is a program started without a shell and must resolve to a file; otherwise it is a line
// of shell text, of which the first words are examined.
std::vector<Issue> checkCommand(const HookSet& set, std::string_view event, int j, int k, const Handler& h,
                                std::string_view projectDir, const Env& env) {
  std::vector<Issue> out;
  const Where w{&set, event, j, k};
  const bool windows = env.GOOS == "windows";
  const std::string cmd = std::string(TrimSpace(h.Command));
  if (cmd.empty()) {
    out.push_back(make(w, "command-empty", "error", "command 为空,这条 hook 什么也不会做", "填写要执行的命令"));
    return out;
  }
  if (!h.Shell.empty() && h.Shell != "bash" && h.Shell != "powershell") {
    out.push_back(make(w, "shell-invalid", "error", Sprintf("shell 只能是 bash 或 powershell,现在是「%s」", h.Shell),
                       "改成 bash 或 powershell,或删掉使用默认值", {{"shell", h.Shell}}));
  }
  // Holds just the placeholders whose value is known here. The others stay in the text after
  // substitution, and later steps take their presence as a sign that the path cannot be checked.
  PlaceholderValues values;
  if (!projectDir.empty()) values["CLAUDE_PROJECT_DIR"] = std::string(projectDir);
  if (set.Scope == kScopePlugin && !set.PluginRoot.empty()) values["CLAUDE_PLUGIN_ROOT"] = set.PluginRoot;

  if (h.Args) {
    if (!h.Shell.empty())
      out.push_back(make(w, "shell-ignored", "info", "exec 形式(有 args)下 shell 字段会被忽略", "删掉 shell,或改用 shell 形式"));
    // A blank is a problem only in a bare name: "node app.js" would be looked up as one program
    // name. A path with a separator may contain blanks in its folders, so it goes on to the file
    // check.
    if (!hasSlash(cmd) && cmd.find_first_of(" \t") != std::string::npos) {
      out.push_back(make(w, "exec-bare-space", "warn", "exec 形式的 command 只能是可执行文件名,不能带空格和参数",
                         "把多余的词移到 args 里", {{"command", cmd}}));
      return out;
    }
    if (cmd.starts_with("~")) {
      out.push_back(make(w, "exec-tilde", "warn", "exec 形式不经过 shell,开头的 ~ 不会被展开", "改用绝对路径或 ${...} 占位符"));
      return out;
    }
    // Command and args are joined for the placeholder search only, so that one finding lists the
    // names from both.
    std::string all = cmd;
    for (const auto& a : *h.Args) all += " " + a;
    if (auto bare = barePlaceholders(all); !bare.empty()) {
      out.push_back(make(w, "exec-bare-placeholder", "warn",
                         "exec 形式不经过 shell,只替换 ${...} 写法的占位符;$NAME 写法会原样传给程序",
                         "改成带花括号的写法,例如 ${...}", {{"vars", join(bare, ", ")}}));
    }
    std::string p = substituteBraced(cmd, values);
    if (hasPlaceholder(p)) return out;
    std::string tested = p;
    bool found = false;
    // An absolute path is tested directly, a relative one against the project folder, and a bare
    // name on the PATH. In the last case tested takes the resolved location, which the .cmd / .bat
    // check below needs in order to see the real extension.
    switch (execPathKind(p)) {
      case kAbsolutePath:
        found = env.exists(p);
        break;
      case kRelativePath:
        // Without a project folder there is no base for a relative path, so the check ends without
        // claiming that the file is missing.
        if (projectDir.empty()) return out;
        tested = JoinPath(projectDir, p);
        found = env.exists(tested);
        break;
      case kBareName:
        if (auto f = env.look(p); !f.empty()) {
          found = true;
          tested = f;
        }
        break;
    }
    if (!found) {
      out.push_back(make(w, "exec-not-found", "error", Sprintf("找不到可执行文件「%s」", tested),
                         "确认程序已安装并在 PATH 上,或写成绝对路径(相对路径以项目根为准)", {{"command", tested}}));
    } else if (windows) {
      const std::string ext = ToLowerASCII(extOf(tested));
      if (ext == ".cmd" || ext == ".bat") {
        out.push_back(make(w, "exec-shim", "error", "Windows 上 exec 形式不能直接运行 .cmd / .bat(例如包管理器装的命令垫片)",
                           "改用 shell 形式,或直接用 node 等真正的可执行文件运行底层脚本", {{"command", tested}}));
      }
    }
    return out;
  }

  const std::string gitBash = windows ? env.GitBash() : std::string();
  // PowerShell runs the command when it is asked for, or on Windows when no shell is set and Git
  // Bash is absent. This decides which placeholder rules apply.
  const bool ps = h.Shell == "powershell" || (h.Shell.empty() && windows && gitBash.empty());
  if (ps) {
    if (auto bare = barePlaceholders(cmd); !bare.empty()) {
      out.push_back(make(w, "ps-bare-placeholder", "warn",
                         "PowerShell 会把裸写的 $NAME 占位符当成未定义的变量(值为空),路径会少掉前缀",
                         "改成 \"${...}\"(放在双引号里)或 $env:NAME 写法", {{"vars", join(bare, ", ")}}));
    } else if (auto uq = unquotedPlaceholders(cmd); !uq.empty()) {
      out.push_back(make(w, "placeholder-unquoted", "warn", "shell 形式里的路径占位符没有加双引号,路径含空格时会被拆开",
                         "给占位符加上双引号,或改用 exec 形式(args)", {{"placeholders", join(uq, ", ")}}));
    }
  } else if (auto uq = unquotedPlaceholders(cmd); !uq.empty()) {
    out.push_back(make(w, "placeholder-unquoted", "warn", "shell 形式里的路径占位符没有加双引号,路径含空格时会被拆开",
                       "给占位符加上双引号,或改用 exec 形式(args)", {{"placeholders", join(uq, ", ")}}));
  }
  const auto words = splitCommand(cmd);
  if (words.empty()) return out;
  const std::string& first = words[0];
  std::string script;
  // For an interpreter the file of interest is its first argument: "python deploy.py" gives
  // deploy.py. With an option first, as in "node --test a.js", the second word has no script
  // extension and no file is checked.
  if (kInterpreters.contains(ToLowerASCII(fileName(first)))) {
    if (env.look(first).empty() && first.find_first_of("/\\$") == std::string::npos) {
      out.push_back(make(w, "interpreter-missing", "error", Sprintf("找不到解释器「%s」", first),
                         "先安装它,或改用本机已有的解释器", {{"command", first}}));
    }
    if (words.size() > 1 && kScriptExts.contains(ToLowerASCII(extOf(words[1])))) script = words[1];
  } else if (kScriptExts.contains(ToLowerASCII(extOf(first))) || hasSlash(first)) {
    script = first;
  } else if (first.find_first_of("$=(){}") == std::string::npos && !kShellWords.contains(first)) {
    // The PATH is consulted only where a bash-like shell will run the line. In PowerShell a first
    // word may be a cmdlet, which is not a file on the PATH.
    const bool pathCheck = h.Shell != "powershell" && (!windows || !gitBash.empty());
    if (pathCheck && env.look(first).empty()) {
      out.push_back(make(w, "command-not-found", "warn", Sprintf("PATH 上找不到「%s」", first),
                         "确认程序已安装;它也可能是 shell 函数或别名,运行时才可用", {{"command", first}}));
    }
  }
  if (!script.empty()) {
    auto s = checkScript(w, h, projectDir, values, env, script);
    out.insert(out.end(), s.begin(), s.end());
  }
  if (windows && h.Shell.empty() && gitBash.empty()) {
    out.push_back(make(w, "windows-no-gitbash", "info", "本机没有 Git Bash,shell 形式的命令会用 PowerShell 运行",
                       "命令里用了 bash 语法就安装 Git for Windows,或显式设 shell 并改写为 PowerShell"));
  }
  return out;
}

// Lists header variables that the handler allows but the policy does not. Names the handler itself
// leaves out are reported by checkHTTP in its own finding, so a name does not appear in both.
// Without a policy list the result is empty.
std::vector<std::string> policyBlockedEnv(const Handler& h, const Policy& p) {
  std::vector<std::string> out;
  if (!p.HasHTTPEnvAllowlist) return out;
  for (const auto& n : headerRefs(h)) {
    if (contains(h.AllowedEnvVars, n) && !contains(p.HTTPHookAllowedEnvVars, n)) out.push_back(n);
  }
  return out;
}

// True if one pattern covers the whole url, ignoring case. "*" stands for any run of characters,
// including none, and everything else is literal. An empty list allows nothing.
bool urlAllowed(std::string_view url, const std::vector<std::string>& patterns) {
  for (const auto& pat : patterns) {
    std::string re = "(?is)^";
    size_t start = 0;
    // For the pattern "a*b" the first pass adds "a" and ".*" and sets start to 2; the second finds
    // no further star, adds "b" and leaves. Quoting each piece keeps dots and question marks in a
    // url from acting as regex operators.
    for (size_t at = pat.find('*'); ; at = pat.find('*', start)) {
      re += RE2::QuoteMeta(std::string_view(pat).substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      re += ".*";
      start = at + 1;
    }
    re += "$";
    RE2 compiled(re, RE2::Quiet);
    if (compiled.ok() && RE2::FullMatch(url, compiled)) return true;
  }
  return false;
}

std::vector<Issue> checkHTTP(const Snapshot& snap, const HookSet& set, std::string_view event, int j, int k,
                             const Handler& h) {
  std::vector<Issue> out;
  const Where w{&set, event, j, k};
  const std::string u = std::string(TrimSpace(h.URL));
  // An empty url is turned into a failed result here, so that it takes the same exit as one that
  // does not parse.
  auto parsed = u.empty() ? Result<URL>(Fail("empty")) : ParseURL(u);
  const std::string scheme = parsed ? ToLowerASCII(parsed->scheme) : std::string();
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->host.empty()) {
    out.push_back(make(w, "http-url-invalid", "error", "url 必须是 http:// 或 https:// 开头的完整地址",
                       "例如 http://localhost:8080/hooks", {{"url", u}}));
    return out;
  }
  const std::string host = parsed->Hostname();
  const bool local = host == "localhost" || host.ends_with(".localhost") || loopback(host);
  // When an allowlist exists it decides alone, and even a local address must be on it. The warning
  // about remote hosts applies only when there is no list.
  if (snap.Policy.HasHTTPAllowlist) {
    if (!urlAllowed(u, snap.Policy.AllowedHTTPHookURLs)) {
      out.push_back(make(w, "http-not-allowed", "error", "这个 url 不在 allowedHttpHookUrls 白名单里,运行时会被拦下",
                         "把它加进白名单,或改用白名单内的地址", {{"url", u}}));
    }
  } else if (!local) {
    out.push_back(make(w, "http-remote-no-allowlist", "warn",
                       "hook 会把会话数据 POST 到非本机地址,但没有设置 allowedHttpHookUrls 白名单",
                       "确认这个服务可信;团队使用时建议在设置里加 allowedHttpHookUrls 限定地址", {{"host", host}}));
  }
  if (!h.Headers.empty()) {
    std::vector<std::string> missing;
    for (const auto& n : headerRefs(h))
      if (!contains(h.AllowedEnvVars, n)) missing.push_back(n);
    if (!missing.empty()) {
      out.push_back(make(w, "http-env-not-allowed", "warn", "请求头里引用的环境变量没有列在 allowedEnvVars 里,会被替换成空字符串",
                         "把这些变量名加进 allowedEnvVars", {{"vars", join(missing, ", ")}}));
    }
    if (auto blocked = policyBlockedEnv(h, snap.Policy); !blocked.empty()) {
      out.push_back(make(w, "http-env-policy-blocked", "warn",
                         "设置里的 httpHookAllowedEnvVars 没有列出这些变量,即使 hook 自己允许,也会被替换成空字符串",
                         "把它们加进 httpHookAllowedEnvVars,或改用白名单里的变量", {{"vars", join(blocked, ", ")}}));
    }
  }
  return out;
}

// Settings that switch off hooks as a whole come first, then the findings in the order of sets,
// events, groups and handlers. The walk goes on even when hooks are disabled, so the remaining
// problems stay visible.
std::vector<Issue> Check(const Snapshot& snap, const Env& env) {
  std::vector<Issue> out;
  if (snap.Policy.DisableAllHooks) {
    // An empty Where means no set, event or index. The scope is therefore filled in by hand
    // afterwards, from the setting that caused the issue.
    Issue i = make({}, "disable-all-hooks", "warn", "设置里的 disableAllHooks 为 true,所有 hook(管理级除外)都不会运行",
                   "确认是有意关闭;要恢复,把该文件里的 disableAllHooks 改为 false 或删掉这个键",
                   {{"scope", snap.Policy.DisabledBy}});
    i.Scope = snap.Policy.DisabledBy;
    out.push_back(std::move(i));
  }
  if (snap.Policy.AllowManagedHooksOnly) {
    Issue i = make({}, "allow-managed-only", "warn", "管理员开启了 allowManagedHooksOnly:用户、项目、本地与插件 hooks 都会被拦下",
                   "这里的编辑不会生效;需要时请联系管理员");
    i.Scope = std::string(kScopeManaged);
    out.push_back(std::move(i));
  }
  std::map<std::string, std::string> seen;  // event, matcher and handler -> first scope
  for (const auto& set : snap.Sets) {
    if (!set.EventOrder) continue;
    for (const auto& name : *set.EventOrder) {
      auto ev = set.Events.find(name);
      if (ev == set.Events.end()) continue;
      const EventSpec* spec = FindEvent(name);
      // An unknown event does not end the walk: its groups and handlers are still checked, with
      // spec null.
      if (!spec) {
        const std::string suggest = closestEvent(name);
        Params params{{"event", name}};
        if (!suggest.empty()) params["suggest"] = suggest;
        out.push_back(make({&set, name, -1, -1}, "unknown-event", "warn",
                           Sprintf("「%s」不是已知的 hook 事件名,这些 hook 永远不会触发", name),
                           suggest.empty() ? "对照官方事件表改正事件名" : Sprintf("是不是想写「%s」?事件名区分大小写", suggest),
                           params));
      }
      // Starts afresh for each event of a set but spans its groups, so equal handlers in two
      // groups with the same matcher count as duplicates.
      std::map<std::string, int> dup;
      const auto& groups = ev->second;
      for (int j = 0; j < static_cast<int>(groups.size()); ++j) {
        const MatcherGroup& g = groups[j];
        if (!g.Malformed.empty()) {
          out.push_back(make({&set, name, j, -1}, "group-malformed", "error", g.Malformed,
                             "打开文件按 {\"matcher\": \"...\", \"hooks\": [...]} 的结构修正",
                             {{"detail", g.Malformed}, {"detailCode", g.MalformedCode}}));
          continue;
        }
        auto m = checkMatcher(set, spec, name, j, g.Matcher, env);
        out.insert(out.end(), m.begin(), m.end());
        // Lets an unset handler list and an empty one take the same path: both give group-empty,
        // and the loop below runs zero times.
        const std::vector<Handler> none;
        const auto& handlers = g.Handlers ? *g.Handlers : none;
        if (handlers.empty()) {
          out.push_back(make({&set, name, j, -1}, "group-empty", "warn", "这个 matcher 组里没有任何 handler",
                             "添加一个 handler,或移除这个空组"));
        }
        std::string matcher = std::string(TrimSpace(g.Matcher));
        // "*" and an empty matcher are treated as the same here, so two otherwise equal handlers
        // under them get equal keys.
        if (matcher == "*") matcher.clear();
        for (int k = 0; k < static_cast<int>(handlers.size()); ++k) {
          const Handler& h = handlers[k];
          auto hs = checkHandler(snap, set, spec, name, j, k, h, env);
          out.insert(out.end(), hs.begin(), hs.end());
          if (!h.Malformed.empty()) continue;
          const std::string text = canonicalHandler(h.Raw);
          // The NUL byte keeps the parts apart: without it, different splits of matcher and text
          // could join into the same key.
          const std::string key = matcher + std::string(1, '\0') + text;
          if (auto it = dup.find(key); it != dup.end()) {
            out.push_back(make({&set, name, j, k}, "duplicate-handler", "warn", "同一事件、同一 matcher 下有完全相同的 handler",
                               "保留一份即可,移除重复的这一条", {{"first", std::to_string(it->second)}}));
          } else {
            dup[key] = k;
          }
          // Plugin sets take part in the duplicate check above but not in the comparison between
          // scopes, neither as the first copy nor as a later one.
          if (set.Scope == kScopePlugin) continue;
          const std::string cross = name + std::string(1, '\0') + matcher + std::string(1, '\0') + text;
          if (auto it = seen.find(cross); it != seen.end()) {
            // seen keeps the first scope and is not updated. If three scopes hold the same
            // handler, the second and the third are both reported and both name the first.
            if (it->second != set.Scope) {
              out.push_back(make({&set, name, j, k}, "duplicate-cross-scope", "info",
                                 "另一个作用域里有完全相同的 hook;同一个 handler 在多份设置文件里只会运行一次",
                                 "可以只保留一处,减少维护负担", {{"other", it->second}}));
            }
          } else {
            seen[cross] = set.Scope;
          }
        }
      }
    }
  }
  return out;
}

}  // namespace deck::hookstudio

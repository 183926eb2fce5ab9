// The runner, console decoding, the script protocol and the distribution list.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "wslenv/internal.h"
#include "wslenv/wslenv.h"

extern char** environ;

namespace deck::wslenv {

namespace proc = platform::process;

const Error& ErrUnsupported() {
  static const Error& e = *new Error("unsupported: WSL 只在 Windows 上可用");
  return e;
}

const Error& ErrNotInstalled() {
  static const Error& e = *new Error("not-installed: 本机没有找到 wsl.exe");
  return e;
}

namespace {

constexpr std::string_view kRunningWords[] = {"running", "正在运行", "執行中", "wird ausgeführt"};
constexpr std::string_view kNotInstalledPhrases[] = {
    "no installed distributions",
    "is not installed",
    "wsl_e_default_distro_not_found",
    "wsl_e_wsl_optional_component_required",
    "没有已安装的分发",
    "没有已安装的发行版",
    "沒有已安裝的散發",
    "沒有已安裝的發行版",
    "未安装适用于 linux 的 windows 子系统",
    "適用於 linux 的 windows 子系統未安裝",
};

#ifdef _WIN32
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "linux";
#endif

std::string envValue(std::string_view name) { return Getenv(name).value_or(""); }

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

class processRunner final : public Runner {
 public:
  // Runner
  RunOutput Run(const Context& ctx, const std::vector<std::string>& args,
                const std::optional<std::string>& input) override {
    const std::string exe = wslExePath();
    if (exe.empty()) return {{}, {}, ErrNotInstalled()};
    if (auto err = ctx.Err()) return {{}, {}, *err};
    WSLCommand w = buildWSLCmd(exe, args, input, processEnviron());
    proc::Command cmd;
    cmd.path = w.path;
    cmd.args = w.args;
    cmd.env = w.env;
    cmd.stdin_data = w.input;
    cmd.new_session = true;
    cmd.cancel = ctx.token();
    if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
    auto ran = proc::Run(cmd);
    if (!ran) return {{}, {}, ran.error()};
    RunOutput out{std::move(ran->stdout_data), std::move(ran->stderr_data), std::nullopt};
    if (ran->timed_out) {
      out.error = Error("signal: killed", ErrContextDeadlineExceeded());
    } else if (ran->canceled) {
      out.error = Error("signal: killed", ErrContextCanceled());
    } else if (ran->exit_code != 0) {
      out.error = Error(proc::ExitStatus{ran->exit_code, ran->signal}.String());
    }
    return out;
  }
};

}  // namespace

bool validName(std::string_view s, bool first_underscore) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0]) && !(first_underscore && s[0] == '_')) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidDistroName(std::string_view name) { return validName(name, false); }

std::string lastBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t start = s.size() - n;
  // Never start inside a UTF-8 character.
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return std::string(s.substr(start));
}

std::string collapseSpace(std::string_view s) { return Join(Fields(s), " "); }

std::string withoutCR(std::string_view s) { return ReplaceAll(s, "\r", ""); }

bool passedDeadline(const Error& err) {
  return err.Is(ErrContextDeadlineExceeded()) || HasPrefix(err.message(), "timeout:");
}

std::shared_ptr<Runner> NewProcessRunner() { return std::make_shared<processRunner>(); }

Client NewClient() {
  Client c;
  c.Runner = NewProcessRunner();
  c.ReadFile = [](std::string_view p) { return deck::ReadFile(p); };
  c.Getenv = [](std::string_view n) { return envValue(n); };
  c.Now = [] { return deck::Now(); };
  return c;
}

bool SupportedOn(std::string_view os, const std::function<std::string(std::string_view)>& getenv) {
  if (os == "windows") return true;
  return getenv && !TrimSpace(getenv(kWSLExeEnv)).empty();
}

bool Supported() { return SupportedOn(kOS, envValue); }

uint32_t WindowsBuild() { return 0; }

std::string wslExePathIn(std::string_view system_root, const std::function<bool(const std::string&)>& is_file) {
  std::string root = system_root.empty() ? std::string("C:\\Windows") : std::string(system_root);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  for (const char* sub : {"System32", "Sysnative"}) {
    std::string p = root + "\\" + sub + "\\wsl.exe";
    if (is_file(p)) return p;
  }
  return {};
}

std::string wslExePath() {
  const std::string stand_in(TrimSpace(envValue(kWSLExeEnv)));
  if (!stand_in.empty()) return isFile(stand_in) ? stand_in : std::string();
  if (kOS != "windows") return {};
  return wslExePathIn(envValue("SystemRoot"), isFile);
}

WSLCommand buildWSLCmd(std::string_view exe, const std::vector<std::string>& args,
                       const std::optional<std::string>& input, const std::vector<std::string>& environ_list) {
  WSLCommand c;
  c.path = std::string(exe);
  c.args = args;
  c.env = environ_list;
  c.env.emplace_back("WSL_UTF8=1");
  c.input = input;
  return c;
}

std::string decodeUTF16LE(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    b.remove_prefix(2);
  }
  const std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(b[2 * i]) | (static_cast<char32_t>(static_cast<unsigned char>(b[2 * i + 1])) << 8);
  };
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        u = kRuneError;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = kRuneError;
    }
    AppendRune(out, u);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

bool looksUTF16LE(std::string_view b) {
  if (b.size() < 2) return false;
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) return true;
  std::size_t odd = 0, zeros = 0;
  for (std::size_t i = 1; i < b.size() && i < 256; i += 2) {
    ++odd;
    if (b[i] == 0) ++zeros;
  }
  if (zeros * 2 >= odd) return true;
  std::string_view trimmed = b;
  while (!trimmed.empty() && trimmed.back() == '\0') trimmed.remove_suffix(1);
  if (b.size() % 2 == 1 || ValidUTF8(trimmed)) return false;
  const std::string text = decodeUTF16LE(b);
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    if (d.rune == kRuneError || d.rune == 0) return false;
    pos += d.size ? d.size : 1;
  }
  return true;
}

std::string DecodeConsole(std::string_view b) {
  std::string out;
  if (looksUTF16LE(b)) return decodeUTF16LE(b);
  if (b.size() > 2 && HasPrefix(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  out.assign(b);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::vector<Distro> ParseList(std::string_view text) {
  std::vector<Distro> out;
  for (const auto& raw : Split(withoutCR(text), "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    bool def = false;
    if (HasPrefix(line, "*")) {
      def = true;
      line.remove_prefix(1);
    }
    auto fields = Fields(line);
    if (fields.size() < 3) continue;
    const std::string& last = fields.back();
    if (last.empty() || !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        last.size() > 9) {
      continue;
    }
    if (!ValidDistroName(fields[0])) continue;
    Distro d;
    d.Name = fields[0];
    d.Version = std::stoi(last);
    d.Default = def;
    d.State = Join(std::vector<std::string>(fields.begin() + 1, fields.end() - 1), " ");
    const std::string state = ToLower(d.State);
    d.Running = std::find(std::begin(kRunningWords), std::end(kRunningWords), state) != std::end(kRunningWords);
    out.push_back(std::move(d));
  }
  return out;
}

std::set<std::string> parseQuietNames(std::string_view text) {
  std::set<std::string> out;
  for (const auto& raw : Split(withoutCR(text), "\n")) {
    std::string_view line = TrimSpace(raw);
    if (ValidDistroName(line)) out.insert(ToLower(line));
  }
  return out;
}

bool looksNotInstalled(std::string_view text) {
  const std::string lower = ToLower(text);
  for (std::string_view p : kNotInstalledPhrases) {
    if (Contains(lower, p)) return true;
  }
  return false;
}

bool looksWSLErrorCode(std::string_view text) {
  const std::string lower = ToLower(text);
  return Contains(lower, "wsl/") || Contains(lower, "0x8");
}

std::optional<std::string> extractMarked(std::string_view text) {
  const std::string s = withoutCR(text);
  const std::string begin = std::string(kBeginMarker) + "\n";
  const std::size_t b = s.find(begin);
  if (b == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(b + begin.size());
  const std::size_t e = rest.rfind(kEndMarker);
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view answer = rest.substr(0, e);
  if (HasSuffix(answer, "\n")) answer.remove_suffix(1);
  return std::string(answer);
}

RunOutput Client::run(const Context& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args,
                      const std::optional<std::string>& input) const {
  if (!Runner) return {{}, {}, ErrUnsupported()};
  const Context limited = ctx.WithTimeout(timeout);
  RunOutput out = Runner->Run(limited, args, input);
  if (out.error && limited.Err() && limited.Err()->Is(ErrContextDeadlineExceeded()) && !ctx.Err()) {
    std::vector<std::string> head(args.begin(), args.begin() + std::min<std::size_t>(args.size(), 3));
    out.error = Errorf("timeout: wsl.exe %s 超过 %s 未返回: %w", Join(head, " "),
                       FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)),
                       ErrContextDeadlineExceeded());
  }
  return out;
}

namespace {

// Step 3 of the list: the error as it is, nothing, or "wsl-error:".
Result<void> listFailure(const Context& ctx, const RunOutput& r, bool accept_not_installed) {
  const Error& err = *r.error;
  if (err == ErrUnsupported() || err == ErrNotInstalled() || ctx.Err() || passedDeadline(err)) return Fail(err);
  std::string text(TrimSpace(DecodeConsole(r.out) + "\n" + DecodeConsole(r.err)));
  if (accept_not_installed && looksNotInstalled(text)) return {};
  if (!accept_not_installed && !looksWSLErrorCode(text)) return {};
  std::string shown = collapseSpace(text);
  if (shown.empty()) shown = collapseSpace(err.message());
  return Fail(Errorf("wsl-error: %s", lastBytes(shown, 300)));
}

}  // namespace

Result<std::vector<Distro>> Client::Distros(const Context& ctx) const {
  RunOutput listed = run(ctx, std::chrono::seconds(10), {"-l", "-v"}, std::nullopt);
  std::vector<Distro> list = ParseList(DecodeConsole(listed.out));
  if (!list.empty()) {
    RunOutput running = run(ctx, std::chrono::seconds(10), {"-l", "--running", "-q"}, std::nullopt);
    if (!running.error) {
      const auto names = parseQuietNames(DecodeConsole(running.out));
      for (auto& d : list) d.Running = names.contains(ToLower(d.Name));
    }
    return list;
  }
  if (!listed.error) return list;
  if (auto r = listFailure(ctx, listed, true); !r) return Fail(r.error());
  return std::vector<Distro>{};
}

Result<std::set<std::string>> Client::RunningDistros(const Context& ctx) const {
  RunOutput r = run(ctx, std::chrono::seconds(10), {"-l", "--running", "-q"}, std::nullopt);
  auto names = parseQuietNames(DecodeConsole(r.out));
  if (!r.error || !names.empty()) return names;
  if (auto f = listFailure(ctx, r, false); !f) return Fail(f.error());
  return std::set<std::string>{};
}

ScriptResult Client::runScript(const Context& ctx, std::chrono::milliseconds timeout, std::string_view distro,
                               std::string_view script, const std::vector<std::string>& extra) const {
  if (!ValidDistroName(distro)) return {std::nullopt, Errorf("bad-distro: 发行版名 %q 不合法", distro)};
  std::vector<std::string> args = {"-d", std::string(distro), "-e", "sh", "-ls", "--"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOutput r = run(ctx, timeout, args, std::string(script));
  auto answer = extractMarked(DecodeConsole(r.out));
  if (r.error) {
    if (answer) return {answer, r.error};
    std::string text(TrimSpace(DecodeConsole(r.err)));
    if (text.empty()) text = std::string(TrimSpace(DecodeConsole(r.out)));
    if (text.empty()) return {std::nullopt, r.error};
    return {std::nullopt, Errorf("%w: %s", *r.error, lastBytes(text, 300))};
  }
  if (!answer) return {std::nullopt, Errorf("bad-output: 发行版 %s 没有返回预期输出", distro)};
  return {answer, std::nullopt};
}

}  // namespace deck::wslenv

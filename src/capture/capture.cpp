/*
 * Grabs the desktop into a time-stamped PNG, lists, prunes and opens the folder of such files, and
 * copies one into a working folder. Screenshot finds a free name with nextPath, runs the function
 * held in grabScreen under a deadline, and gives the path back only once a non-empty file is
 * there. Listing and pruning share the order that pngs makes, and StageInto ends by pruning its
 * own folder. The grab, the clock and the opener are process-wide function objects, so replacing
 * one affects later calls everywhere.
 */
#include "capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/capture/capture.h"

extern char** environ;

namespace deck::capture {
namespace {

// The extension from the last dot of the file name, lower-cased.
std::string extOf(std::string_view path) {
  // Only the part after the last slash is searched, so a dot in a folder name does not count:
  // "a.b/shot" has no extension, while "a.b/X.PNG" gives ".png".
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : ToLowerASCII(name.substr(dot));
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Zero-padded fields of fixed width make the names sort by time as plain text: 5 March 2024,
// 07:08:09 local time, gives 20240305-070809. Two calls within one second give the same stamp, and
// nextPath then tells them apart by number.
std::string stamp(const Time& t) {
  CivilTime c = t.Local().Civil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool notExist(const deck::Error& e) { return e.Is(ErrNotExist()); }

// At most `n` code points of s, with "…" when something was cut.
std::string firstRunes(std::string_view s, size_t n) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // just before a lead byte and never splits a character. With n = 2, "abc" becomes "ab…" and
    // "ab" comes back unchanged.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == n) return std::string(s.substr(0, i)) + "…";
    ++runes;
  }
  return std::string(s);
}

// Leaves out inherited entries for the key before adding the new one, so the child sees exactly
// one value. The prefix includes the "=", which keeps variables whose names merely begin with the
// key.
std::vector<std::string> environWith(std::string_view key, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = std::string(key) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (!HasPrefix(*e, prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

// Only the unsupported case is given a kind here; other errors pass through and Screenshot adds
// the kind to them.
Result<void> x11Grab(const Context&, const std::string& out_path) {
  auto r = platform::capture::GrabScreenPNG(out_path);
  if (!r && r.error().Is(platform::capture::ErrUnsupported())) {
    return Fail(NewError(kUnsupported, "当前系统不支持截屏"));
  }
  return r;
}

// Success means that the program was started; how it ends is not reported.
Result<void> startAndForget(const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  auto child = platform::process::Child::Start(cmd);
  if (!child) return Fail(child.error());
  // The file manager lives on after the call; it is reaped in the background.
  (*child)->Release();
  return {};
}

}  // namespace

// The text opens with the kind and a colon, the form ErrorKind looks for when the record itself is
// gone. With a cause it reads "capture-failed: x: why".
std::string CaptureError::Error() const {
  std::string s = Kind + ": " + Msg;
  if (Err) s += ": " + Err->message();
  return s;
}

deck::Error NewError(std::string_view kind, std::string msg, std::optional<deck::Error> cause) {
  CaptureError e{std::string(kind), std::move(msg), cause};
  if (cause) return deck::Error::Typed(std::move(e), *cause);
  return deck::Error::Typed(std::move(e));
}

std::string ErrorKind(const deck::Error& err) {
  // The typed record decides first. The text is tried only without one, and the colon is part of
  // the match, so a message that merely begins with the word "unsupported" has no kind.
  if (const CaptureError* e = err.As<CaptureError>()) return e->Kind;
  for (std::string_view kind : {kUnsupported, kCaptureFailed}) {
    if (HasPrefix(err.message(), std::string(kind) + ":")) return std::string(kind);
  }
  return {};
}

std::string runningPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// An empty function stands for "no grab here"; Screenshot tests for it and reports the unsupported
// kind.
GrabFunc grabFor(std::string_view platform) {
  if (platform == "windows") return platformGrab;
  if (platform == "linux") return x11Grab;
  return {};
}

GrabFunc grabScreen = grabFor(runningPlatform());
std::function<Time()> clockNow = [] { return Now().Local(); };
OpenerFunc runOpener = startAndForget;

Result<std::string> nextPath(const std::string& dir, const Time& t) {
  const std::string base = stamp(t);
  std::string candidate = JoinPath(dir, base + ".png");
  // A name whose probe fails for another reason (no access) counts as taken;
  // the bound keeps a folder that refuses every probe from looping for ever.
  for (int n = 2; n <= kMaxNameProbes + 1; ++n) {
    // Lstat does not follow links, so a dangling link also counts as a taken name.
    auto st = Lstat(candidate);
    if (!st && notExist(st.error())) return candidate;
    candidate = JoinPath(dir, Sprintf("%s-%d.png", base, n));
  }
  return Fail(NewError(kCaptureFailed, Sprintf("找不到可用的截图文件名(已试 %d 个): %s", kMaxNameProbes, dir)));
}

Result<std::string> Screenshot(const Context& ctx, const std::string& dir) {
  // Both refusals come before MkdirAll, so a call that cannot succeed leaves no new folder behind.
  if (TrimSpace(dir).empty()) return Fail(NewError(kCaptureFailed, "没有指定截图保存目录"));
  if (!grabScreen) return Fail(NewError(kUnsupported, "当前系统不支持截屏"));
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(NewError(kCaptureFailed, "无法创建截图目录 " + dir, r.error()));
  auto path = nextPath(dir, clockNow());
  if (!path) return Fail(path.error());
  Context gctx = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kGrabTimeout));
  // A failed grab may have written part of a picture, so the path is removed whatever the cause
  // was.
  if (auto r = grabScreen(gctx, *path); !r) {
    ::unlink(path->c_str());
    // An error that already has a kind is passed on unchanged; otherwise "unsupported" would turn
    // into "capture-failed".
    if (!ErrorKind(r.error()).empty()) return Fail(r.error());
    // The context is asked, not the error, because a grab stopped by the deadline may report
    // something unrelated such as a killed child.
    if (auto done = gctx.Err(); done && done->Is(ErrContextDeadlineExceeded())) {
      return Fail(NewError(kCaptureFailed, "截屏超时(超过 10 秒)", r.error()));
    }
    return Fail(NewError(kCaptureFailed, "截屏没有成功", r.error()));
  }
  // The word of the grab is not enough: the file must exist and hold at least one byte.
  auto st = Stat(*path);
  if (!st) return Fail(NewError(kCaptureFailed, "截屏后没有找到图片文件", st.error()));
  if (st->size == 0) {
    ::unlink(path->c_str());
    return Fail(NewError(kCaptureFailed, "截屏得到的是空文件"));
  }
  return *path;
}

Result<std::vector<Shot>> pngs(const std::string& dir) {
  auto entries = ListDir(dir);
  if (!entries) {
    // A folder that was never created simply has no pictures; other listing errors are passed on.
    if (notExist(entries.error())) return std::vector<Shot>{};
    return Fail(entries.error());
  }
  std::vector<Shot> out;
  for (const auto& e : *entries) {
    if (extOf(e.name) != ".png") continue;
    std::string path = JoinPath(dir, e.name);
    // Lstat leaves out links as well as folders named like a picture. An entry that vanished since
    // the listing is skipped too.
    auto st = Lstat(path);
    if (!st || !st->IsRegular()) continue;
    out.push_back(Shot{path, st->mtime, st->size});
  }
  // Newest first, with the greater path first among equal times. The tie rule makes the order
  // independent of how the folder was read, and Prune relies on it to choose what goes.
  std::stable_sort(out.begin(), out.end(), [](const Shot& a, const Shot& b) {
    if (a.TakenAt != b.TakenAt) return b.TakenAt < a.TakenAt;
    return a.Path > b.Path;
  });
  return out;
}

Result<std::vector<Shot>> List(const std::string& dir, int limit) {
  auto all = pngs(dir);
  if (!all) return all;
  // A limit of zero or less means the whole list.
  if (limit > 0 && static_cast<size_t>(limit) < all->size()) all->resize(static_cast<size_t>(limit));
  return all;
}

Result<PruneResult> Prune(const std::string& dir, int keep) {
  // Refused before the cast below, where a negative number would become a huge index and the call
  // would delete nothing yet succeed.
  if (keep < 0) return Fail(Errorf("keep 不能为负数: %d", keep));
  auto all = pngs(dir);
  if (!all) return Fail(all.error());
  PruneResult res;
  // The list is newest first, so everything from index keep onwards is surplus: with keep = 1 and
  // three files, indexes 1 and 2 go. A keep of 0 removes them all.
  for (size_t i = static_cast<size_t>(keep); i < all->size(); ++i) {
    const std::string& p = (*all)[i].Path;
    if (::unlink(p.c_str()) == 0) {
      ++res.deleted;
    } else if (errno != ENOENT && !res.err) {
      res.err = ErrnoError("remove " + p, errno);
    }
  }
  return res;
}

// The platform is a parameter so that each command line can be checked on one machine. Names other
// than windows and darwin get xdg-open.
std::pair<std::string, std::vector<std::string>> openerFor(std::string_view platform, const std::string& dir) {
  if (platform == "windows") {
    std::string d = dir;
    std::replace(d.begin(), d.end(), '/', '\\');
    return {"explorer", {d}};
  }
  if (platform == "darwin") return {"open", {dir}};
  return {"xdg-open", {dir}};
}

Result<void> OpenFolder(const std::string& dir) {
  if (TrimSpace(dir).empty()) return Fail("没有指定截图目录");
  // Made first, so the folder can be opened before the first screenshot was ever taken.
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("无法创建截图目录 %s: %w", dir, r.error()));
  auto [program, args] = openerFor(runningPlatform(), dir);
  if (auto r = runOpener(program, args); !r) return Fail(Errorf("无法打开截图目录 %s: %w", dir, r.error()));
  return {};
}

Result<std::string> StageInto(const std::string& png_path, const std::string& cwd_in) {
  const std::string cwd(TrimSpace(cwd_in));
  // A relative folder is refused instead of being resolved against this process's own directory.
  if (cwd.empty() || cwd[0] != '/') return Fail(NewError(kCaptureFailed, "工作目录无效"));
  // Stat follows links, so the working folder itself may be one. A cause is attached only when the
  // probe failed; a plain file in that place has none to give.
  if (auto st = Stat(cwd); !st || !st->IsDir()) {
    std::optional<deck::Error> cause;
    if (!st) cause = st.error();
    return Fail(NewError(kCaptureFailed, "工作目录不存在: " + cwd, cause));
  }
  if (extOf(png_path) != ".png") return Fail(NewError(kCaptureFailed, "只能复制 .png 截图"));
  int src = ::open(png_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return Fail(NewError(kCaptureFailed, "找不到截图 " + png_path));
  // Closes the source on every return from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } src_closer{src};
  struct stat sst;
  // Asked of the open descriptor, not the path, so the file checked is the file that is read.
  if (::fstat(src, &sst) != 0 || !S_ISREG(sst.st_mode)) {
    return Fail(NewError(kCaptureFailed, "截图不是普通文件 " + png_path));
  }
  std::string dir = cwd;
  // The levels are walked one at a time with Lstat, so a symbolic link at .kavra or captures is
  // refused rather than followed.
  for (const char* level : {".kavra", "captures"}) {
    dir = JoinPath(dir, level);
    auto st = Lstat(dir);
    if (!st) {
      if (!notExist(st.error())) return Fail(NewError(kCaptureFailed, "无法访问 " + dir, st.error()));
      // EEXIST is accepted because another process may have made the folder since the probe. The
      // second Lstat then checks what is really there.
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(NewError(kCaptureFailed, "无法创建 " + dir, ErrnoError("mkdir " + dir, errno)));
      }
      auto again = Lstat(dir);
      if (!again || !again->IsDir()) return Fail(NewError(kCaptureFailed, dir + " 不是普通目录,不写入"));
    } else if (!st->IsDir()) {
      return Fail(NewError(kCaptureFailed, dir + " 不是普通目录,不写入"));
    }
  }
  const std::string ignore = JoinPath(dir, ".gitignore");
  // Written only when absent, so a file the user changed is kept. Its "*" line covers the copies
  // and the file itself. Failing to write it does not stop the copy.
  if (auto st = Lstat(ignore); !st && notExist(st.error())) {
    int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      static constexpr std::string_view kIgnore = "# Kavra Deck 截图副本,仅供助手读取,不纳入版本控制\n*\n";
      (void)!::write(fd, kIgnore.data(), kIgnore.size());
      ::close(fd);
    }
  }
  std::string target = JoinPath(dir, baseName(png_path));
  // The source's own name is preferred. When it is taken, or its probe fails for another reason, a
  // time-stamped name is used instead.
  if (auto st = Lstat(target); st || !notExist(st.error())) {
    auto next = nextPath(dir, clockNow());
    if (!next) return Fail(next.error());
    target = *next;
  }
  // O_EXCL makes the open fail if anything, even a link, has appeared under this name since the
  // probe, so an existing file is never overwritten.
  int dst = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (dst < 0) {
    return Fail(NewError(kCaptureFailed, "无法写入截图副本 " + target, ErrnoError("open " + target, errno)));
  }
  std::optional<deck::Error> copy_err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = ErrnoError("read " + png_path, errno);
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 40000 of 65536 are taken, the next round sends
    // the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy_err = ErrnoError("write " + target, errno);
        break;
      }
      off += w;
    }
    if (copy_err) break;
  }
  // Closing can report a write failure that came late, so it counts as well, but an earlier error
  // keeps precedence.
  if (::close(dst) != 0 && !copy_err) copy_err = ErrnoError("close " + target, errno);
  if (copy_err) {
    ::unlink(target.c_str());
    return Fail(NewError(kCaptureFailed, "复制截图失败", copy_err));
  }
  (void)Prune(dir, 10);
  // The copy is complete by now, so a failure to prune is ignored and the path is returned all the
  // same.
  return target;
}

// Falls back to the bare name, left to the search path, when SystemRoot is unset or empty or has
// no such regular file beneath it.
std::string powershellPath() {
  if (auto root = Getenv("SystemRoot"); root && !root->empty()) {
    std::string p = JoinPath(JoinPath(JoinPath(JoinPath(*root, "System32"), "WindowsPowerShell"), "v1.0"),
                             "powershell.exe");
    if (auto st = Stat(p); st && st->IsRegular()) return p;
  }
  return "powershell.exe";
}

std::string_view grabScript() {
  // The output path comes in through the environment, so it needs no quoting inside the script.
  // With 'Stop' an error ends the script instead of letting it run on; only the DPI step may fail
  // quietly. VirtualScreen spans all monitors, and its left and top can be negative.
  static constexpr std::string_view kScript = R"ps($ErrorActionPreference = 'Stop'
$out = $env:DECK_CAPTURE_OUT
if ([string]::IsNullOrEmpty($out)) { throw 'missing output path' }
try {
  Add-Type -TypeDefinition 'using System; using System.Runtime.InteropServices; public static class DeckCaptureDpi { [DllImport("user32.dll")] public static extern bool SetProcessDPIAware(); }'
  [void][DeckCaptureDpi]::SetProcessDPIAware()
} catch { }
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
$rect = [System.Windows.Forms.SystemInformation]::VirtualScreen
if ($rect.Width -le 0 -or $rect.Height -le 0) { throw 'no screen' }
$bmp = New-Object System.Drawing.Bitmap $rect.Width, $rect.Height
$gfx = $null
try {
  $gfx = [System.Drawing.Graphics]::FromImage($bmp)
  $gfx.CopyFromScreen($rect.Left, $rect.Top, 0, 0, $bmp.Size)
  $bmp.Save($out, [System.Drawing.Imaging.ImageFormat]::Png)
} finally {
  if ($gfx -ne $null) { $gfx.Dispose() }
  $bmp.Dispose()
}
)ps";
  return kScript;
}

platform::process::Command buildGrabCmd(const Context& ctx, const std::string& out_path) {
  platform::process::Command cmd;
  cmd.path = powershellPath();
  cmd.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(grabScript())};
  cmd.env = environWith("DECK_CAPTURE_OUT", out_path);
  // No console: the child gets a session of its own and no terminal.
  cmd.new_session = true;
  // Error text joins the normal output, from which platformGrab builds its message.
  cmd.merge_stderr = true;
  // A deadline already reached gives 1 ms rather than zero or a negative time. Without a deadline
  // the default timeout stays.
  if (auto left = ctx.Remaining()) cmd.timeout = std::max(*left, std::chrono::milliseconds(1));
  cmd.cancel = ctx.token();
  return cmd;
}

Result<void> platformGrab(const Context& ctx, const std::string& out_path) {
  auto out = platform::process::Run(buildGrabCmd(ctx, out_path));
  // Exit code 0 alone is not success: the child must also not have been signalled, timed out or
  // cancelled.
  if (out && out->exit_code == 0 && out->signal == 0 && !out->timed_out && !out->canceled) return {};
  if ((out && out->timed_out) || ctx.Err()) {
    return Fail(NewError(kCaptureFailed, "截屏超时(超过 10 秒)", ErrContextDeadlineExceeded()));
  }
  // If the child never ran there is no exit status, so the error from Run is the cause.
  deck::Error cause = out ? deck::Error(platform::process::ExitStatus{out->exit_code, out->signal}.String())
                          : out.error();
  std::string text = out ? std::string(TrimSpace(out->stdout_data + out->stderr_data)) : std::string();
  if (text.empty()) return Fail(NewError(kCaptureFailed, "截屏脚本出错", cause));
  // Script errors can be long, so at most 400 characters are quoted.
  return Fail(NewError(kCaptureFailed, "截屏脚本出错:" + firstRunes(text, 400), cause));
}

}  // namespace deck::capture

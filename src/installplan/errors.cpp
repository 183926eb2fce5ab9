/*
 * Builds the engine's Error records and moves them in and out of deck::Error chains. ToError packs
 * a record into a Carried payload and AsError digs it out again, so a classification made deep in
 * a step survives being wrapped on the way up. classifyTransfer asks ctxError first and then
 * searches the message for words; ClassifyOutput runs the program's output through an ordered
 * regex table. Those regexes are built together on first use and then only read.
 */
#include "installplan/errors.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/strings.h"

namespace deck::installplan {
namespace {

// The payload that carries an engine record inside a deck::Error.
struct Carried {
  installplan::Error rec;
  std::string Error() const { return rec.String(); }
};

struct OutputRule {
  // Written in lower case, since it is matched against lower-cased text; an upper-case literal
  // here could never match.
  std::string_view pattern;
  std::string_view cls;
  std::string_view zh;
  std::string_view en;
};

// Tried in order against the lower-cased output; the first match decides.
constexpr std::array<OutputRule, 5> kOutputRules = {{
    {"enospc|no space left|not enough space|磁盘空间不足|0x80070070", ClassDisk, "磁盘空间不够",
     "The disk is full"},
    {"eacces|eperm|access is denied|access denied|permission denied|拒绝访问|0x80070005", ClassPermission,
     "没有写入权限", "Permission denied"},
    {"virus|malware|quarantin|blocked by (your )?(administrator|policy)|smartscreen|applocker|已被.*阻止|病毒",
     ClassBlocked, "文件被杀毒软件或系统策略拦截", "The file was blocked by antivirus or policy"},
    {"etimedout|econnreset|econnrefused|enotfound|eai_again|getaddrinfo|network is unreachable|timed out|"
     "ssl connect|ssl error|tls handshake|certificate verify|proxyconnect|无法连接|连接超时|0x80072ee",
     ClassNetwork, "网络连接中断", "The network connection dropped"},
    {"ebusy|resource busy|being used by another process|正在使用", ClassTool,
     "文件正被占用，关闭正在运行的程序后再试", "A file is in use; close the running program and retry"},
}};

// Every pattern of the engine, compiled once on first use.
struct Patterns {
  // Held by pointer because RE2 can be neither copied nor moved; entry i belongs to
  // kOutputRules[i].
  std::array<std::unique_ptr<RE2>, kOutputRules.size()> output;
  RE2 sha256{"^[0-9a-f]{64}$"};
  RE2 env_ref{"%([^%]+)%"};

  Patterns() {
    for (std::size_t i = 0; i < kOutputRules.size(); ++i) {
      output[i] = std::make_unique<RE2>(kOutputRules[i].pattern);
    }
  }
};

const Patterns& Compiled() {
  // Never deleted, so references handed out stay valid even while other statics are destroyed; the
  // language makes the first initialisation thread-safe.
  static const Patterns* p = new Patterns;  // shared by every thread until exit
  return *p;
}

const Text kNetworkTitle{"网络没连上", "Network problem"};
const Text kInstallerTitle{"安装程序没有成功", "The installer did not succeed"};

// The trimmed output, or "…" and its last bytes when it is long; the tail
// starts on a character boundary so no character is cut in half.
std::string OutputDetail(std::string_view output) {
  std::string_view s = TrimSpace(output);
  if (s.size() <= kDetailMax) return std::string(s);
  // For 200 three-byte characters plus "x", 601 bytes, start is 1, inside the first character; the
  // loop moves it to 3 and 598 bytes are kept. The limit does not count the ellipsis.
  std::size_t start = s.size() - kDetailMax;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return "…" + std::string(s.substr(start));
}

}  // namespace

// Cancelled, unknown and unavailable all fall through to 0. Network ties with timeout and tool
// with verify, so a caller comparing ranks must decide what a tie means.
int classRank(std::string_view cls) {
  if (cls == ClassIntegrity) return 6;
  if (cls == ClassDisk) return 5;
  if (cls == ClassPermission) return 4;
  if (cls == ClassBlocked) return 3;
  if (cls == ClassNetwork || cls == ClassTimeout) return 2;
  if (cls == ClassTool || cls == ClassVerify) return 1;
  return 0;
}

std::string Error::String() const {
  std::string s = Class + ": " + Title.ZH;
  if (!Reason.ZH.empty()) s += "（" + Reason.ZH + "）";
  if (Err) s += ": " + Err->message();
  return s;
}

bool Error::Retryable() const { return !NoRetry && (Class == ClassNetwork || Class == ClassTimeout); }

deck::Error Error::ToError() const {
  if (Err) return deck::Error::Typed(Carried{*this}, *Err);
  return deck::Error::Typed(Carried{*this});
}

Error AsError(const deck::Error& err) {
  // Returns a copy of the stored record; text added by wrappers, such as "native: ", is not part
  // of it.
  if (const Carried* c = err.As<Carried>()) return c->rec;
  return Error{.Class = std::string(ClassUnknown),
               .Title = {"安装没有完成", "The install did not finish"},
               .Reason = {"出现了没有预料到的错误", "An unexpected error occurred"},
               .Err = err};
}

bool IsEngineError(const deck::Error& err) { return err.As<Carried>() != nullptr; }

std::optional<Error> AsError(const std::optional<deck::Error>& err) {
  if (!err) return std::nullopt;
  return AsError(*err);
}

std::optional<Error> ctxError(const Context& ctx, const std::optional<deck::Error>& err) {
  // Cancellation is tested first, so it wins when the deadline has passed too. The error's own
  // text does not matter: a broken pipe after a stop request is reported as cancelled, and without
  // a cause.
  if ((err && Is(*err, ErrContextCanceled())) || ctx.token().stop_requested()) {
    return Error{.Class = std::string(ClassCancelled),
                 .Title = {"已取消", "Cancelled"},
                 .Reason = {"你取消了这次安装", "You cancelled this install"}};
  }
  // Reaching the deadline counts as expired, so a zero timeout has ended at once. err may be empty
  // here, and the record then has no cause.
  const bool expired = ctx.deadline() && Context::Clock::now() >= *ctx.deadline();
  if ((err && Is(*err, ErrContextDeadlineExceeded())) || expired) {
    return Error{.Class = std::string(ClassTimeout),
                 .Title = {"等得太久了", "Took too long"},
                 .Reason = {"这一步超过了时间上限", "This step exceeded its time limit"},
                 .Err = err};
  }
  return std::nullopt;
}

Error classifyTransfer(const Context& ctx, std::string_view place, const deck::Error& err) {
  if (auto e = ctxError(ctx, err)) return *e;
  const std::string text = ToLower(err.message());
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (Contains(text, w)) return true;
    }
    return false;
  };
  Error e;
  e.Err = err;
  if (any({"no space left", "not enough space", "磁盘空间"})) {
    e.Class = ClassDisk;
    e.Title = {"磁盘空间不够", "The disk is full"};
    e.Reason = {"下载文件的磁盘没有足够的空间", "The disk has no room for the download"};
  } else if (any({"access is denied", "permission denied", "拒绝访问"})) {
    e.Class = ClassPermission;
    e.Title = {"没有写入权限", "Permission denied"};
    e.Reason = {"Deck 没法在安装缓存目录里写文件", "Deck cannot write into its install cache folder"};
  } else {
    // The default for whatever matched neither list, which also makes it retryable. Only this
    // branch fills Detail.
    const std::string name(place);
    e.Class = ClassNetwork;
    e.Title = kNetworkTitle;
    e.Reason = {"连不上" + name + "，可能是网络不稳或被拦截",
                "Could not reach " + name + "; the network may be unstable or blocked"};
    e.Detail = err.message();
  }
  return e;
}

Error ClassifyOutput(std::string_view name, std::string_view output, const std::optional<deck::Error>& err) {
  const std::string lower = ToLower(output);
  const Patterns& p = Compiled();
  Error e;
  e.Err = err;
  // Taken from the original output, not the lower-cased copy, and set before the loop so both
  // exits carry it.
  e.Detail = OutputDetail(output);
  for (std::size_t i = 0; i < kOutputRules.size(); ++i) {
    // A match anywhere is enough and the table order decides: "EACCES" followed by "ETIMEDOUT"
    // gives permission, since that rule stands before network.
    if (!RE2::PartialMatch(lower, *p.output[i])) continue;
    const OutputRule& rule = kOutputRules[i];
    e.Class = std::string(rule.cls);
    e.Title = rule.cls == ClassNetwork ? kNetworkTitle : kInstallerTitle;
    e.Reason = {std::string(rule.zh), std::string(rule.en)};
    return e;
  }
  e.Class = ClassTool;
  e.Title = kInstallerTitle;
  e.Reason = {std::string(name) + "运行失败了", std::string(name) + " failed to run"};
  return e;
}

const re2::RE2& sha256Pattern() { return Compiled().sha256; }
const re2::RE2& envRefPattern() { return Compiled().env_ref; }

}  // namespace deck::installplan

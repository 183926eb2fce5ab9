#include "cfgedit/toolfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/fmt.h"
#include "base/time.h"

namespace deck::cfgedit {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr int kMaxLinkHops = 255;
constexpr auto kStaleTempAge = std::chrono::seconds(600);

std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink " + path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::mutex rename_mu;
RenameFunc& RenameHook() {
  static RenameFunc fn;
  return fn;
}

Result<void> RenameOnce(const std::string& from, const std::string& to) {
  RenameFunc hook;
  {
    std::lock_guard lock(rename_mu);
    hook = RenameHook();
  }
  if (hook) return hook(from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError("rename " + from + " " + to, errno));
  }
  return {};
}

uint32_t RandomUint32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Makes the rename itself durable; the content was flushed before.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool WriteAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ".<base>.<digits>.tmp"
bool IsTempOf(std::string_view name, std::string_view base) {
  const std::string head = "." + std::string(base) + ".";
  constexpr std::string_view tail = ".tmp";
  if (name.size() <= head.size() + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> Read(std::string_view path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::string();
    return Fail(data.error());
  }
  if (std::string_view(*data).starts_with(kBOM)) data->erase(0, kBOM.size());
  return std::move(*data);
}

Result<OptionalText> ReadOptional(const std::string& path) {
  auto text = ReadFile(path);
  if (text) return OptionalText{std::move(*text), true};
  if (text.error().Is(ErrNotExist())) return OptionalText{};
  return Fail(Errorf("读取 %s 失败 / read: %w", path, text.error()));
}

Result<void> RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(ErrnoError(Sprintf("remove %s", path), errno));
}

Result<std::string> Target(std::string_view path) {
  if (auto real = ResolveLinks(path)) return std::move(*real);
  // Typically a link to a file that does not exist yet: follow it by hand.
  std::string cur(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto st = Lstat(cur);
    if (!st || !st->IsSymlink()) return cur;
    auto dest = ReadLink(cur);
    if (!dest) return Fail(dest.error());
    cur = dest->starts_with('/') ? *dest : CleanPath(DirOf(cur) + "/" + *dest);
  }
  auto st = Lstat(cur);
  if (!st || !st->IsSymlink()) return cur;
  return Fail(Sprintf("%s 的符号链接层数过多(疑似循环),请检查该链接后重试", path));
}

bool IsLink(std::string_view path) {
  auto st = Lstat(path);
  return st && st->IsSymlink();
}

std::string KeepBOM(std::string_view path, std::string_view content) {
  if (content.empty() || content.starts_with(kBOM)) return std::string(content);
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(content);
  char head[3];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 3 && std::string_view(head, 3) == kBOM) return std::string(kBOM) + std::string(content);
  return std::string(content);
}

std::string KeepCRLF(std::string_view text, std::string_view reference) {
  // Every LF of the reference must be preceded by a CR, and there must be one.
  size_t lf = reference.find('\n');
  if (lf == std::string_view::npos) return std::string(text);
  for (; lf != std::string_view::npos; lf = reference.find('\n', lf + 1)) {
    if (lf == 0 || reference[lf - 1] != '\r') return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes the pair
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

Result<void> RenameRetry(const std::string& from, const std::string& to) {
  using std::chrono::milliseconds;
  const milliseconds waits[] = {milliseconds(100), milliseconds(200)};
  Result<void> r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = RenameOnce(from, to);
    if (r) return {};
    if (attempt < 2) std::this_thread::sleep_for(waits[attempt]);
  }
  return Fail(Errorf("替换 %s 失败(文件被其它程序占用?关闭占用它的程序后重试): %w", to, r.error()));
}

void RemoveStaleTemps(std::string_view target) {
  const std::string dir = DirOf(target);
  const std::string base = BaseOf(target);
  auto entries = ListDir(dir);
  if (!entries) return;
  const Time cutoff = Now() - kStaleTempAge;
  for (const auto& e : *entries) {
    if (!IsTempOf(e.name, base)) continue;
    const std::string p = dir + "/" + e.name;
    auto st = Lstat(p);
    if (!st) continue;
    if (st->mtime < cutoff) (void)::unlink(p.c_str());
  }
}

Result<void> WriteAtomic(std::string_view path, std::string_view content, uint32_t mode) {
  auto target = Target(path);
  if (!target) return Fail(target.error());
  const std::string real = std::move(*target);
  const std::string data = KeepBOM(real, content);
  if (auto st = Stat(real)) mode = st->mode & 0777;

  const std::string dir = DirOf(real);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("创建配置目录 %s 失败: %w", dir, r.error()));

  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 10000; ++tries) {
    tmp = dir + "/." + BaseOf(real) + "." + std::to_string(RandomUint32()) + ".tmp";
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    const Error cause = ErrnoError("open " + tmp, errno);
    return Fail(Errorf("在 %s 创建临时文件失败(目录不可写?): %w", dir, cause));
  }

  int err = 0;
  if (!WriteAll(fd, data, &err)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errorf("写入临时文件失败(磁盘已满?): %w", ErrnoError("write " + tmp, err)));
  }
  (void)::fchmod(fd, static_cast<mode_t>(mode & 07777));
  if (::fsync(fd) != 0) {
    const Error cause = ErrnoError("sync " + tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(cause);
  }
  if (::close(fd) != 0) {
    const Error cause = ErrnoError("close " + tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(cause);
  }
  if (auto r = RenameRetry(tmp, real); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  SyncDir(dir);
  RemoveStaleTemps(real);
  return {};
}

RenameFunc SetRenameForTest(RenameFunc fn) {
  std::lock_guard lock(rename_mu);
  return std::exchange(RenameHook(), std::move(fn));
}

}  // namespace deck::cfgedit

/*
 * Takes one hook event from a file descriptor to the spool and then pings the running program. The
 * event is read up to a limit, the rest of the input is drained, and CompactPayload reduces the
 * event to the text that AppendRaw stores under LightDataDir. Only after that does SendLink look
 * for the program's socket in a private folder and send a short link. Problems end the work early
 * but still return 0.
 */
#include "hookbridge/bridge_cli.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "hookbridge/compact.h"
#include "hookbridge/spool.h"

namespace deck::hookbridge {

namespace {

constexpr size_t kMaxLinkBytes = 8192;

// Unset and empty variables look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The returned entry's strings lie in buf and the entry itself is pw, so both must outlive its
// use. Null means the lookup failed or the user has no entry.
const passwd* Account(std::vector<char>& buf, passwd& pw) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, hence the fallback size.
  buf.resize(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0) return nullptr;
  return out;
}

// Lexical clean-up of an absolute or relative path: repeated and trailing
// slashes, "." and ".." segments.
std::string Clean(const std::string& path) {
  const bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The <= lets the last segment through; a trailing slash only adds an empty one, which is
  // dropped. "/a//b/../c/" becomes "/a/c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      // At the root of an absolute path ".." is dropped, while a relative path keeps its leading
      // ones, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// The private socket folder, only when it is ours and closed to others; the
// sender never creates it (no folder means no running instance).
std::string PrivateDir() {
  // lstat looks at the entry itself, so a symbolic link doesn't count as a folder. Mode 0700
  // passes, 0750 doesn't.
  auto ok = [](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  };
  if (std::string run = Env("XDG_RUNTIME_DIR"); !run.empty() && ok(run)) return run;
  std::string tmp = Env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = tmp + "/kavra-deck-" + std::to_string(::getuid());
  return ok(dir) ? dir : std::string();
}

std::string PipeName() {
  std::vector<char> buf;
  passwd pw{};
  std::string name;
  if (const passwd* a = Account(buf, pw); a != nullptr && a->pw_name != nullptr) name = a->pw_name;
  auto cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  return "kavra-deck-" + (name.empty() ? std::string("default") : name);
}

// Owns one anonymous mapping and unmaps it on destruction. It must not be copied, since both
// copies would unmap the same range. The huge-page request is only a hint, so its result is
// ignored.
struct Buffer {
  char* data = nullptr;
  size_t size = 0;
  bool Allocate(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    (void)::madvise(p, n, MADV_HUGEPAGE);
    data = static_cast<char*>(p);
    size = n;
    return true;
  }
  ~Buffer() {
    if (data != nullptr) ::munmap(data, size);
  }
};

// Reads until end of input or an error other than an interruption, and so waits until the writer
// closes its end.
void Drain(int in) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

std::string LightDataDir() {
  constexpr const char* kProduct = "kavra-deck";
  if (std::string appdata = Env("APPDATA"); !appdata.empty()) return Clean(appdata + "/" + kProduct);
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty() && xdg[0] == '/') return Clean(xdg + "/" + kProduct);
  std::string home = Env("HOME");
  if (home.empty()) {
    std::vector<char> buf;
    passwd pw{};
    if (const passwd* a = Account(buf, pw); a != nullptr && a->pw_dir != nullptr) home = a->pw_dir;
  }
  if (!home.empty()) return Clean(home + "/.config/" + kProduct);
  // Last resort without any home folder: the path is relative to the working directory.
  return std::string(".config/") + kProduct;
}

std::string SendLink(std::string_view link) {
  if (link.size() > kMaxLinkBytes) return "deeplink: URL too long (" + std::to_string(link.size()) + " bytes)";
  const std::string dir = PrivateDir();
  if (dir.empty()) return "deeplink: open pipe: no private folder";
  const std::string path = dir + "/" + PipeName() + ".sock";
  sockaddr_un addr{};
  // A name too long for a socket address is hashed by the listener; the
  // tailer's own tick picks the line up in that rare case.
  if (path.size() >= sizeof addr.sun_path) return "deeplink: open pipe: socket path too long";
  addr.sun_family = AF_UNIX;
  // addr is zero-filled and the length check leaves at least one spare byte, so the path ends with
  // a null byte.
  std::memcpy(addr.sun_path, path.data(), path.size());

  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    // Non-blocking, so that a full listen queue shows up as EAGAIN instead of stalling in connect.
    // Once connected, the socket is set back to blocking for the send loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::string("deeplink: open pipe: ") + std::strerror(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      size_t off = 0;
      while (off < link.size()) {
        // Without MSG_NOSIGNAL, a listener closing early would kill the process with SIGPIPE; this
        // way send returns an error.
        ssize_t n = ::send(fd, link.data() + off, link.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int err = errno;
          ::close(fd);
          return std::string("deeplink: write to pipe: ") + std::strerror(err);
        }
        off += static_cast<size_t>(n);
      }
      ::close(fd);
      return {};
    }
    // Saved first because close may change errno.
    int err = errno;
    ::close(fd);
    // Only a busy socket is worth retrying; a missing socket file or a refused connection ends
    // here.
    if (err != EAGAIN) return std::string("deeplink: open pipe: ") + std::strerror(err);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 14.0 s is 4000 - 900 =
    // 3100 ms, past the limit.
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > 3000)
      return "deeplink: timeout waiting for pipe";
    timespec wait{0, 50 * 1000 * 1000};
    ::nanosleep(&wait, nullptr);
  }
}

int runHookBridgeCLI(int in, std::FILE* err) {
  // Most events fit the first read; a large one goes to a buffer of big
  // pages, so 8 MiB costs a few page faults instead of two thousand.
  char first[65536];
  size_t got = 0;
  int readErr = 0;
  // Declared outside the loop because buf may point into it until the payload has been compacted.
  Buffer big;
  char* buf = first;
  size_t cap = sizeof first;
  while (got < kMaxHookInput) {
    // True at most once, when the first 64 KiB are full; after the switch, a full buffer ends the
    // loop itself.
    if (got == cap) {
      if (!big.Allocate(kMaxHookInput)) {
        readErr = ENOMEM;
        break;
      }
      std::memcpy(big.data, first, got);
      buf = big.data;
      cap = kMaxHookInput;
    }
    ssize_t n = ::read(in, buf + got, cap - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = errno;
    break;
  }
  // The agent's side must never block on a full pipe.
  Drain(in);
  // Checked only after draining, so the writer can finish even when reading failed. A partly read
  // event is discarded.
  if (readErr != 0) {
    std::fprintf(err, "[kavra-hookbridge] read stdin: %s\n", std::strerror(readErr));
    return 0;
  }
  auto compact = CompactPayload(std::string_view(buf, got));
  // Input that isn't a usable event is dropped without a message. An event cut off at the limit
  // normally ends here too, as its JSON is incomplete.
  if (!compact) return 0;
  // The line must be in the spool before the ping, or the woken program could find nothing new. A
  // failed ping is ignored because the line is already stored.
  if (std::string e = AppendRaw(LightDataDir(), *compact, LocalNow()); !e.empty()) {
    std::fprintf(err, "[kavra-hookbridge] spool: %s\n", e.c_str());
    return 0;
  }
  (void)SendLink("deck://hook");
  return 0;
}

}  // namespace deck::hookbridge

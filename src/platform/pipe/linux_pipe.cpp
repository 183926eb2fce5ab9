#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/pipe/pipe.h"

namespace deck::platform::pipe {

namespace {

Error SysError(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

// A folder we own, not a link, closed to group and others.
Result<void> CheckPrivate(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("private folder " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("private folder " + dir + " is not a folder");
  if (st.st_uid != ::getuid()) return Fail("private folder " + dir + " belongs to another user");
  if ((st.st_mode & 077) != 0) return Fail("private folder " + dir + " is open to other users");
  return {};
}

constexpr size_t kSunPathMax = sizeof(sockaddr_un{}.sun_path) - 1;  // 107 on Linux

}  // namespace

const Error& ErrInUse() {
  static const Error e("pipe: another process holds the lock");
  return e;
}
const Error& ErrNoServer() {
  static const Error e("pipe: nobody listens");
  return e;
}
const Error& ErrBusy() {
  static const Error e("pipe: all instances are busy");
  return e;
}
const Error& ErrWrite() {
  static const Error e("pipe: write failed");
  return e;
}
const Error& Listener::ErrClosed() {
  static const Error e("pipe: listener closed");
  return e;
}

Result<std::string> PrivateDir() {
  if (auto run = Getenv("XDG_RUNTIME_DIR"); run && !run->empty() && CheckPrivate(*run)) return *run;
  std::string tmp = Getenv("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = tmp + "/kavra-deck-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("create " + dir, errno));
  if (auto ok = CheckPrivate(dir); !ok) return Fail(ok.error());
  return dir;
}

Endpoint ResolveIn(const std::string& dir, std::string_view name) {
  std::string base = dir + "/" + std::string(name);
  if (base.size() + 5 > kSunPathMax) base = dir + "/kavra-deck-" + Sha256Hex(name).substr(0, 16);
  return Endpoint{dir, base + ".sock", base + ".lock"};
}

Result<Endpoint> Resolve(std::string_view name) {
  auto dir = PrivateDir();
  if (!dir) return Fail(dir.error());
  return ResolveIn(*dir, name);
}

Result<Endpoint> ResolvePipeName(std::string_view pipe) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (!pipe.starts_with(kPrefix)) return Fail("pipe: not a pipe name: " + std::string(pipe));
  std::string_view name = pipe.substr(kPrefix.size());
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..")
    return Fail("pipe: not a pipe name: " + std::string(pipe));
  return Resolve(name);
}

namespace {

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > kSunPathMax) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Read Conn::ReadAll(size_t max, std::chrono::milliseconds timeout) {
  Read out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return out;
    if (n == 0) {
      out.complete = true;
      return out;
    }
    out.data.append(buf, static_cast<size_t>(n));
    if (out.data.size() > max) return out;
  }
}

Result<std::unique_ptr<Listener>> Listener::Listen(const Endpoint& ep) {
  int lock = ::open(ep.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return Fail(SysError("open " + ep.lock_path, errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return Fail(ErrInUse());
    return Fail(SysError("lock " + ep.lock_path, err));
  }
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    ::close(lock);
    return Fail(std::move(e));
  };
  auto addr = Address(ep.socket_path);
  if (!addr) return fail(addr.error());
  // We hold the lock, so a socket file left here belongs to a process that died.
  if (::unlink(ep.socket_path.c_str()) != 0 && errno != ENOENT) return fail(SysError("remove " + ep.socket_path, errno));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail(SysError("socket", errno));
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(ep.socket_path.c_str(), 0600) != 0 || ::listen(sock, 64) != 0) {
    int err = errno;
    ::close(sock);
    ::unlink(ep.socket_path.c_str());
    return fail(SysError("listen on " + ep.socket_path, err));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(sock);
    ::unlink(ep.socket_path.c_str());
    return fail(SysError("eventfd", err));
  }
  std::unique_ptr<Listener> l(new Listener(ep, sock, lock));
  l->wake_ = wake;
  return l;
}

Listener::~Listener() {
  Close();
  ::close(sock_);
  ::close(wake_);
}

bool Listener::closed() const { return closed_.load(); }

void Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The file goes before the lock, so the next first instance binds afresh.
  ::unlink(ep_.socket_path.c_str());
  ::close(lock_);
  lock_ = -1;
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  while (true) {
    if (closed()) return Fail(ErrClosed());
    pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("poll", errno));
    if (closed() || (p[1].revents & POLLIN)) return Fail(ErrClosed());
    int fd = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(SysError("accept", errno));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("peer credentials", err));
    }
    return std::make_unique<Conn>(fd, cred.uid);
  }
}

namespace {

// A connected, blocking socket to the listener of `ep`.
Result<int> Connect(const Endpoint& ep) {
  auto addr = Address(ep.socket_path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EAGAIN) return Fail(Error(std::string("connect: ") + std::strerror(err), ErrBusy()));
    if (err == ENOENT || err == ECONNREFUSED)
      return Fail(Error(std::string("connect: ") + std::strerror(err), ErrNoServer()));
    return Fail(SysError("connect", err));
  }
  // Connected: the rest may wait for the reader.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Endpoint& ep) {
  auto fd = Connect(ep);
  if (!fd) return Fail(fd.error());
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    ::close(*fd);
    return Fail(SysError("peer credentials", err));
  }
  if (cred.uid != ::getuid()) {
    ::close(*fd);
    return Fail("pipe: " + ep.socket_path + " is served by another user");
  }
  return std::make_unique<Conn>(*fd, cred.uid);
}

Result<void> Send(const Endpoint& ep, std::string_view data) {
  auto conn = Connect(ep);
  if (!conn) return Fail(conn.error());
  int fd = *conn;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error(std::string("write: ") + std::strerror(err), ErrWrite()));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace deck::platform::pipe

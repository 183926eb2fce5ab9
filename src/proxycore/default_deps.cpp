// The real facilities behind detection on this machine.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "presence/presence.h"
#include "process/listing.h"
#include "proxycore/proxycore.h"
#include "sysprofile/ports.h"
#include "sysprofile/readers.h"

namespace deck::proxycore {

namespace {

Result<FileInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("stat %s: %s", path, std::strerror(errno)));
  FileInfo info;
  info.IsDir = S_ISDIR(st.st_mode);
  info.IsRegular = S_ISREG(st.st_mode);
  info.Size = st.st_size;
  return info;
}

// One TCP connection under the context's deadline, closed at once.
std::optional<Error> dialTCP(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp") return Error("proxycore: unsupported network " + network);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("proxycore: missing port in address " + address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";  // an empty host reaches the local system
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error(Sprintf("dial tcp %s: %s", address, gai_strerror(rc)));
  }
  std::optional<Error> err = Error("dial tcp " + address + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      int wait_ms = 800;
      if (auto left = ctx.Remaining()) wait_ms = static_cast<int>(left->count());
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, wait_ms);
      if (rc == 1) {
        int so = 0;
        socklen_t len = sizeof so;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        rc = so == 0 ? 0 : -1;
        errno = so;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    int saved = errno;
    close(fd);
    if (rc == 0) {
      err.reset();
      break;
    }
    err = Error(Sprintf("dial tcp %s: %s", address, std::strerror(saved)));
  }
  freeaddrinfo(res);
  return err;
}

}  // namespace

Result<std::string> processImagePath(int pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return Fail(Errorf("proxycore: image path of %d: %s", pid, ec.message()));
  return target.string();
}

Deps DefaultDeps() {
  Deps d;
  d.runner = toolreg::NewSystemRunner();
  d.Stat = statPath;
  d.ReadFile = [](const std::string& path) -> Result<std::string> {
    // Read one byte past the limit so a file that grew is still caught.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
    std::string data(static_cast<size_t>(kReadLimit) + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (in.bad()) return Fail(Errorf("read %s: failed", path));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
  };
  d.ListProcs = [](const Context& ctx, const std::vector<std::string>& images) -> Result<ProcList> {
    auto listed = process::List(ctx, images);
    if (!listed) return Fail(listed.error());
    ProcList out;
    out.partial = listed->degraded;
    for (const auto& p : listed->procs) out.procs.push_back({p.PID, p.PPID, p.Name, p.Created});
    return out;
  };
  d.Uninstall = [] {
    std::vector<UninstallEntry> out;
    for (const auto& e : sysprofile::UninstallEntries(sysprofile::DefaultRegistry())) {
      out.push_back({e.DisplayName, e.DisplayVersion, e.InstallLocation, e.DisplayIcon});
    }
    return out;
  };
  d.PIDAlive = presence::PIDAlive;
  d.ImagePath = processImagePath;
  d.Listener = [](const Context& ctx, int port) -> Result<ListenerOwner> {
    auto found = sysprofile::LookupListener(ctx, port);
    if (!found) return Fail(found.error());
    return ListenerOwner{found->use.PID, found->use.Process, found->found};
  };
  d.Dial = dialTCP;
  d.Home = [] { return HomeDir(); };
  d.Getenv = [](const std::string& name) { return deck::Getenv(name).value_or(""); };
  d.Now = [] { return deck::Now(); };
  d.GOOS = "linux";
  return d;
}

}  // namespace deck::proxycore

#include "dlengine/engine/aria2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "platform/http/websocket.h"

extern char** environ;

namespace deck::dlengine::engine {

namespace {

Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  if (port <= 0) return Fail(Error("no free loopback port"));
  return port;
}

// aria2 would read proxies from these on its own; only the daemon's
// configuration decides where requests go.
bool ProxyVariable(std::string_view entry) {
  auto eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http_proxy" || name == "https_proxy" || name == "ftp_proxy" || name == "all_proxy" ||
         name == "no_proxy";
}

}  // namespace

bool Aria2::Installed() { return platform::process::LookPath("aria2c").has_value(); }

Result<void> Aria2::Start(const Options& opts, std::function<void(const std::string&, const Json&)> on_event) {
  auto path = platform::process::LookPath("aria2c");
  if (!path) return Fail(Error(kAria2Missing));
  auto port = FreeLoopbackPort();
  if (!port) return Fail(port.error());
  auto secret = RandomBytes(16);
  if (!secret) return Fail(secret.error());

  // The secret goes in a file only we can read: a command line is open to
  // every user of the machine, and the secret lets a caller write files as us.
  std::string conf = opts.data_dir + "/" + opts.name + ".conf";
  if (auto r = atomicfile::WriteFile(conf, "rpc-secret=" + HexEncode(*secret) + "\n", 0600); !r) return Fail(r.error());
  platform::process::Command cmd;
  cmd.path = *path;
  cmd.args = {"--conf-path=" + conf,
              "--enable-rpc=true",
              "--rpc-listen-all=false",
              Sprintf("--rpc-listen-port=%d", *port),
              "--rpc-max-request-size=16M",
              "--continue=true",
              "--enable-dht=false",
              "--enable-dht6=false",
              "--bt-enable-lpd=false",
              "--enable-peer-exchange=false",
              "--follow-torrent=false",
              "--follow-metalink=false",
              "--save-session=" + opts.data_dir + "/" + opts.name + ".session",
              "--save-session-interval=5",
              "--auto-save-interval=1",
              Sprintf("--stop-with-process=%d", static_cast<int>(::getpid())),
              "--log=" + opts.log_file,
              "--log-level=notice",
              "--console-log-level=warn",
              "--summary-interval=0",
              "--file-allocation=none",
              "--auto-file-renaming=false",
              "--allow-overwrite=false",
              "--max-concurrent-downloads=5",
              "--min-split-size=1M"};
  for (const auto& a : opts.extra_args) cmd.args.push_back(a);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!ProxyVariable(*e)) env.emplace_back(*e);
  }
  cmd.env = std::move(env);
  platform::process::StartOptions so;
  so.stdout_to = platform::process::Stdio::Inherit();
  so.stderr_to = platform::process::Stdio::Inherit();
  auto child = platform::process::Child::Start(cmd, so);
  if (!child) return Fail(child.error());

  std::string url = Sprintf("ws://127.0.0.1:%d/jsonrpc", *port);
  std::optional<deck::Error> last;
  for (int i = 0; i < 200; ++i) {
    if ((*child)->TryWait()) return Fail(Error("aria2c exited at start; see its log"));
    platform::http::DialOptions dial;
    dial.timeout = std::chrono::seconds(2);
    auto ws = platform::http::Dial(url, dial);
    if (ws) {
      std::lock_guard lock(mu_);
      child_ = std::move(*child);
      secret_ = HexEncode(*secret);
      peer_ = Peer::Start(std::move(*ws), nullptr, std::move(on_event));
      return {};
    }
    last = ws.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (*child)->KillTree();
  return Fail(Errorf("aria2c did not answer on %s: %w", url, *last));
}

Result<Json> Aria2::Call(const std::string& method, Json params, std::chrono::milliseconds timeout) {
  std::shared_ptr<Peer> peer;
  std::string secret;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
    secret = secret_;
  }
  if (!peer) return Fail(Error(kAria2Missing));
  Json args = Json::array({"token:" + secret});
  for (auto& p : params) args.push_back(p);
  return peer->Call(method, args, timeout);
}

Result<bool> Aria2::NoneActive(std::chrono::milliseconds timeout) {
  auto active = Call("aria2.tellActive", Json::array({Json::array({"gid"})}), timeout);
  if (!active) return Fail(active.error());
  return active->is_array() && active->empty();
}

bool Aria2::Alive() {
  std::lock_guard lock(mu_);
  return child_ && !child_->TryWait() && peer_ && !peer_->done();
}

void Aria2::Stop(std::chrono::milliseconds grace) {
  bool idle = false;
  bool asked = false;
  if (Alive()) {
    // Nothing active means nothing still settling, such as a pause asked for just before.
    idle = NoneActive(std::chrono::seconds(2)).value_or(false);
    asked = Call("aria2.forceShutdown", Json::array(), std::chrono::seconds(2)).has_value();
  }
  std::unique_ptr<platform::process::Child> child;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    child = std::move(child_);
    peer = std::move(peer_);
  }
  // aria2c answers a shutdown call and then counts three seconds down before it
  // winds down, which lets active downloads settle (a pause takes effect then).
  // With none active a stop request on top of it (SIGTERM) ends the countdown;
  // it still writes its session on the way out.
  if (child && asked && idle) (void)child->Signal(SIGTERM);
  if (child && !child->WaitFor(grace)) (void)child->Terminate(std::chrono::seconds(2));
  if (peer) peer->Close();
}

}  // namespace deck::dlengine::engine

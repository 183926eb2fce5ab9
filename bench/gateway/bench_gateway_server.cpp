// The gateway's server on a free loopback port with settings in a fresh
// temporary folder, for loads such as bench/gateway/run.sh. Prints
// "listening on 127.0.0.1:<port>" and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testutil.h"
#include "gateway/server.h"
#include "platform/http/server.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  deck::testutil::TempDir dir("bench-gateway");
  // Sealing needs a home of its own; keep it inside the temporary folder.
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);

  int port;
  {
    deck::platform::http::ServerOptions o;
    o.handler = [](deck::platform::http::Request&, deck::platform::http::ResponseWriter&) {};
    deck::platform::http::Server probe(o);
    if (!probe.Listen()) return 1;
    port = probe.Port();
    (void)probe.Shutdown(std::chrono::milliseconds(100));
  }
  auto gw = deck::gateway::Server::NewServer(dir.path(), nullptr, nullptr);
  auto cfg = gw->GetConfig();
  cfg.Port = port;
  cfg.UpstreamURL = "http://127.0.0.1:1";
  if (auto r = gw->SaveConfig(cfg); !r) {
    std::fprintf(stderr, "save: %s\n", r.error().what());
    return 1;
  }
  if (auto r = gw->Start({}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().what());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)gw->Stop();
  return 0;
}

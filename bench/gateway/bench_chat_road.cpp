// The chat road under load: a fake OpenAI-dialect upstream and the gateway
// in front of it, each on a free loopback port, in one process. The
// upstream answers POST /v1/chat/completions with a small JSON answer, or
// with a short event stream when the body asks for one. Prints
//   upstream 127.0.0.1:<port>
//   gateway 127.0.0.1:<port>
//   token <connected-app token>
// and serves until SIGINT or SIGTERM (see chat_run.sh). With the argument
// "hooks" the gateway carries the activity meter's request hook and the
// context-overhead observer as the program installs them (see hooks_run.sh).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/flow/register.h"
#include "appreg/appreg.h"
#include "fake_chat.h"
#include "base/testutil.h"
#include "contextdiet/contextdiet.h"
#include "flow/flow.h"
#include "gateway/auth.h"
#include "gateway/errors.h"
#include "gateway/server.h"
#include "metering/metering.h"
#include "platform/http/server.h"
#include "topology/topology.h"

namespace http = deck::platform::http;

namespace {

void upstream(http::Request& r, http::ResponseWriter& w) { deck::bench::AnswerChat(r, w); }

int freePort() {
  http::ServerOptions o;
  o.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server probe(o);
  if (!probe.Listen()) return 0;
  int port = probe.Port();
  (void)probe.Shutdown(std::chrono::milliseconds(100));
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hooks = argc > 1 && std::string(argv[1]) == "hooks";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  deck::testutil::TempDir dir("bench-chat");
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);

  http::ServerOptions uo;
  uo.handler = upstream;
  http::Server up(uo);
  if (!up.Start()) return 1;

  auto opened = deck::appreg::NewRegistry(dir.path());
  if (!opened.registry) return 1;
  auto app = opened.registry->Register("bench", "", "");
  if (!app) return 1;
  auto meter = deck::metering::NewStore(dir.path());
  if (!meter) return 1;

  // Declared before the gateway, which calls them.
  std::shared_ptr<deck::flow::Aggregator> agg = deck::flow::New(deck::flow::Options{.Provider = deck::topology::ProviderForModel});
  deck::contextdiet::Collector diet(std::chrono::seconds(1), 200);

  auto gw = deck::gateway::Server::NewServer(dir.path(), opened.registry.get(), meter->get());
  gw->SetAuthHooks(deck::gateway::AuthHooks{
      .extractClientToken = deck::gateway::extractClientToken,
      .isGeminiPath = deck::gateway::isGeminiPath,
      .writeOpenAIError = deck::gateway::writeOpenAIError,
      .writeGeminiError = deck::gateway::writeGeminiError,
      .generateRequestID = deck::gateway::generateRequestID,
  });
  gw->SetRoadHandlers(deck::gateway::DefaultRoads(*gw));
  if (hooks) {
    gw->SetRequestHook(deck::app::flowGatewayHook(agg));
    gw->SetContextObserver([&diet](std::string_view tool, std::string_view body) { diet.Observe(tool, body); });
    // Frames are built every 250 ms as in the program; nobody listens.
    agg->SetEmit([](const deck::flow::Frame&) {});
    agg->Start();
  }
  auto cfg = gw->GetConfig();
  cfg.Port = freePort();
  cfg.UpstreamURL = "http://" + up.Addr() + "/v1";
  cfg.UserToken = "sk-bench";
  // Enough slots for the load's connections.
  cfg.MaxConcurrent = 256;
  if (auto r = gw->SaveConfig(cfg); !r) {
    std::fprintf(stderr, "save: %s\n", r.error().what());
    return 1;
  }
  if (auto r = gw->Start({}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().what());
    return 1;
  }
  std::printf("upstream %s\ngateway 127.0.0.1:%d\ntoken %s\n", up.Addr().c_str(), cfg.Port, app->token.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)gw->Stop();
  agg->Stop();
  (void)up.Shutdown(std::chrono::milliseconds(1000));
  return 0;
}

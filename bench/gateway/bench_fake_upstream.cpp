// A fast fake OpenAI-dialect upstream on the project's HTTP server, so the
// proxy in front of it is what a load run measures. POST
// /v1/chat/completions reads the body and answers a small chat completion
// (a short event stream when the body asks for one); anything else is 404.
// Prints "listening on 127.0.0.1:<port>" and serves until SIGINT/SIGTERM.
//   bench_fake_upstream [--port N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_chat.h"
#include "platform/http/server.h"

namespace http = deck::platform::http;

namespace {

void serve(http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST" || r.path != "/v1/chat/completions") {
    http::WriteError(w, "404 page not found", 404);
    return;
  }
  deck::bench::AnswerChat(r, w);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http::ServerOptions o;
  o.port = port;
  o.handler = serve;
  http::Server srv(o);
  if (auto r = srv.Start(); !r) {
    std::fprintf(stderr, "bench_fake_upstream: %s\n", r.error().what());
    return 1;
  }
  std::printf("listening on %s\n", srv.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)srv.Shutdown(std::chrono::milliseconds(1000));
  return 0;
}

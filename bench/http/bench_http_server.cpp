// A server with two fixed routes, the load target of run.sh:
//   GET /json    a 44-byte JSON answer, sent in one piece
//   GET /stream  five flushed events, sent chunked
// Prints "listening on HOST:PORT" once it accepts, runs until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/http/server.h"
#include "platform/http/sse.h"

namespace http = deck::platform::http;

int main(int argc, char** argv) {
  http::ServerOptions opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) opt.port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) opt.io_threads = std::atoi(argv[i + 1]);
  }
  http::ServeMux mux;
  static constexpr std::string_view kJSON = R"({"status":"ok","message":"hello from bench"})";
  static_assert(kJSON.size() == 44);
  (void)mux.Handle("/json", [](http::Request&, http::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(kJSON);
  });
  (void)mux.Handle("/stream", [](http::Request&, http::ResponseWriter& w) {
    http::SSEWriter sse(w);
    for (int i = 0; i < 5; ++i) {
      if (!sse.Send("delta", "{\"n\":" + std::to_string(i) + "}")) return;
    }
  });
  opt.handler = mux;

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::Server server(opt);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  std::printf("listening on %s\n", server.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (auto r = server.Shutdown(std::chrono::seconds(2)); !r) std::fprintf(stderr, "%s\n", r.error().what());
  return 0;
}

// For the supervisor's test: a desktop process stand-in that starts the memory
// server under a Manager, prints the server's pid and waits to be killed.
//   recallo_sidecar_parent_helper <data folder> <server program>
#include <unistd.h>

#include <cstdio>

#include "recallo/sidecar/manager.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace deck::recallo::sidecar;
  Options o;
  o.Dir = argv[1];
  const std::string server = argv[2];
  o.Locate = [server] { return deck::Result<std::string>(server); };
  auto m = New(std::move(o));
  if (auto r = m->Start(deck::Context()); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().what());
    return 1;
  }
  std::printf("pid %d\n", m->Status().Pid);
  std::fflush(stdout);
  for (;;) ::pause();
}

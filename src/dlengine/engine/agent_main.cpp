// deck-dl-agent: the download engine's agent, started by the host with "--server".
#include <cstdio>
#include <cstring>

#include "dlengine/engine/agent.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--server") != 0) {
    std::fprintf(stderr, "usage: %s --server\n", argv[0]);
    return 2;
  }
  return deck::dlengine::engine::RunAgent();
}

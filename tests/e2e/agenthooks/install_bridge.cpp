// Test fixture: writes the hook bridge's handlers into a settings file the
// way the program's installer does, for e2e runs of the real agent.
//   install_bridge <settings.json> <executable> [event...]
#include <cstdio>
#include <string>
#include <vector>

#include "hookbridge/install.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: install_bridge <settings.json> <executable> [event...]\n");
    return 2;
  }
  std::vector<std::string> events(argv + 3, argv + argc);
  auto r = deck::hookbridge::Install(argv[1], events, argv[2]);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

// A process that applies one plan of two file updates and stops for good
// right after the first write, so a test can kill it at that moment.
//   configapply_crash_child <journal dir> <ready file> <path> <after> [<path> <after>]...
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "configapply/applier.h"

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 3) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <journal dir> <ready file> <path> <after>...\n", argv[0]);
    return 2;
  }
  auto store = deck::configapply::NewStoreAt(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().what());
    return 1;
  }
  std::string ready = argv[2];
  deck::configapply::PackageHooks().on_write = [ready](std::string_view) {
    std::ofstream(ready) << "written\n";
    for (;;) ::pause();
  };
  deck::configapply::ChangePlan plan;
  plan.ID = "crash-plan";
  for (int i = 3; i + 1 < argc; i += 2) {
    deck::configapply::FileChange c;
    c.Path = argv[i];
    c.Kind = "update";
    std::ifstream in(c.Path, std::ios::binary);
    c.Before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    c.After = argv[i + 1];
    plan.Changes.push_back(c);
  }
  deck::configapply::Applier applier(*store);
  auto result = applier.Apply(plan);
  std::fprintf(stderr, "apply finished unexpectedly: %s\n", result.RawError.c_str());
  return 1;
}

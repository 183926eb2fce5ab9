// kavra-deck-bindgen OUT.ts [OUT.ts...]: writes the TypeScript declarations of
// every bound method to each file, leaving files that already hold them
// untouched so the front-end build stays up to date.
#include <cstdio>

#include "app/bindings.h"
#include "bind/bind.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.ts [OUT.ts...]\n", argv[0]);
    return 2;
  }
  deck::bind::BindingTable table;
  if (auto r = deck::app::RegisterAllBindings(table); !r) {
    std::fprintf(stderr, "bindgen: %s\n", r.error().what());
    return 1;
  }
  auto ts = table.TypeScript();
  if (!ts) {
    std::fprintf(stderr, "bindgen: %s\n", ts.error().what());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    auto wrote = deck::bind::WriteIfChanged(argv[i], *ts);
    if (!wrote) {
      std::fprintf(stderr, "bindgen: %s\n", wrote.error().what());
      return 1;
    }
  }
  return 0;
}

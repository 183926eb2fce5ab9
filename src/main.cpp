// Process entry of kavra-deck.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("kavra-deck %s\n", DECK_VERSION);
    return 0;
  }
  std::printf("kavra-deck %s\n", DECK_VERSION);
  return 0;
}

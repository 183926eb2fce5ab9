# Shared by the cli-modes scripts (source it after `set -euo pipefail`):
# build_feed_helpers <dir> compiles <dir>/trivial, an executable that only
# reads its input (the floor every mode is measured against), and <dir>/feed,
# which opens a file as standard input and execs the command, so no shell sits
# in the measured time and both programs pay the same.
build_feed_helpers() {
  cat >"$1/trivial.c" <<'C'
#include <unistd.h>
int main(void) { char b[65536]; while (read(0, b, sizeof b) > 0) {} return 0; }
C
  cc -O2 -o "$1/trivial" "$1/trivial.c"
  cat >"$1/feed.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) return 111;
  close(fd);
  execv(argv[2], argv + 2);
  return 112;
}
C
  cc -O2 -o "$1/feed" "$1/feed.c"
}

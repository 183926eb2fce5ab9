// `kavra-deck --statusline`: the agent waits for this line on every redraw,
// so it does no network work and never waits for the refresher it starts.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "hookbridge/bridge_cli.h"
#include "statusline/statusline.h"

extern char** environ;

namespace deck::statusline {

namespace {

constexpr int64_t kLeaseAge = 30LL * 1000000000;

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away is no failure of ours
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void SpawnDetachedRefresh() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // Its own session (no terminal, no signals of the agent's group), and none
  // of our descriptors: the agent reads our stdout until every holder closes it.
  // SIGPIPE back to its default there: this process ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  (void)posix_spawnattr_setsigdefault(&attr, &defaults);
  (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char arg[] = "--statusline-refresh";
  char* argv[] = {exe, arg, nullptr};
  pid_t pid = 0;
  (void)posix_spawn(&pid, exe, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

int runStatusline(int in, int out, int64_t now, const CLIHooks& hooks) {
  // An agent that stopped reading must not turn the line into a crash.
  std::signal(SIGPIPE, SIG_IGN);
  const Input input = ParseInput(in);
  const std::string data_dir = hookbridge::LightDataDir();
  Unsealer unseal = [&hooks](std::string_view sealed) -> std::optional<std::string> {
    if (auto opened = OpenWithKeyFile(sealed)) return opened;
    return hooks.unsealFallback ? hooks.unsealFallback(sealed) : std::nullopt;
  };
  const Source source = resolveStatuslineSource(SourcePlaces{LightSettingsPath(), data_dir, unseal});
  const std::string fingerprint = source.Fingerprint();
  const std::optional<Cache> cache = LoadCache(statuslineCachePath(data_dir));
  const Labels labels = LabelsFor(ReadLanguage(data_dir));
  WriteAll(out, Render(input, cache, fingerprint, now, labels) + "\n");
  if (!fingerprint.empty() && NeedsRefresh(cache, fingerprint, now) &&
      ClaimRefresh(statuslineLeasePath(data_dir), now, kLeaseAge)) {
    if (hooks.spawn) hooks.spawn();
  }
  return 0;
}

}  // namespace deck::statusline

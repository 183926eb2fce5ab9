// Process entry of kavra-deck.
//
// The coding tools run this executable on every tool use (--hook, --bashguard,
// --statusline), so it links only the C and C++ runtimes and decides the mode
// first. Everything else lives in libkavra-deck-core.so beside the executable,
// loaded only for the modes that need it and for the window.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "bashguard/hook.h"
#include "hookbridge/bridge_cli.h"
#include "platform/alloctune/alloctune.h"
#include "statusline/statusline.h"

namespace {

// Modes that run before the application log exists, in the order they are
// tested. --statusline-refresh (detached, may take seconds), --memory-context
// and --memory-mcp (they call the memory server over HTTP and open its sealed
// key) and --dl-nmh-restore (it reaches the download engine's folders) go to
// the core, which handles them before opening the log.
constexpr const char* kEarlyModes[] = {
    "--statusline", "--hook", "--bashguard",
};

int ModeNotAvailable(const char* mode) {
  std::fprintf(stderr, "mode %s is not available in this build\n", mode);
  return 1;
}

std::string ExecutableDir();

// A sealed value the key file cannot open: its key lives only in the Secret
// Service, which only the core can ask. Loaded on this path alone.
std::optional<std::string> OpenSealedThroughCore(std::string_view sealed) {
  const std::string lib = ExecutableDir() + "/libkavra-deck-core.so";
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  using OpenSealed = int (*)(const char*, size_t, char*, size_t*);
  auto open = reinterpret_cast<OpenSealed>(::dlsym(handle, "kavra_deck_open_sealed"));
  if (open == nullptr) return std::nullopt;
  std::string out(4096, '\0');
  size_t n = out.size();
  if (open(sealed.data(), sealed.size(), out.data(), &n) != 0) return std::nullopt;
  out.resize(n);
  return out;
}

int RunStatusline() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  deck::statusline::CLIHooks hooks;
  hooks.spawn = deck::statusline::SpawnDetachedRefresh;
  hooks.unsealFallback = OpenSealedThroughCore;
  return deck::statusline::runStatusline(STDIN_FILENO, STDOUT_FILENO,
                                         static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, hooks);
}

int RunEarlyMode(const char* mode) {
  if (std::strcmp(mode, "--statusline") == 0) return RunStatusline();
  if (std::strcmp(mode, "--hook") == 0) return deck::hookbridge::runHookBridgeCLI(STDIN_FILENO, stderr);
  if (std::strcmp(mode, "--bashguard") == 0) return deck::bashguard::runBashGuardCLI(STDIN_FILENO, stderr);
  return ModeNotAvailable(mode);
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

using CoreMain = int (*)(int argc, char** argv, int64_t start_unix_nanos);

}  // namespace

int main(int argc, char** argv) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t start = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;

  if (argc >= 2) {
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("kavra-deck %s\n", DECK_VERSION);
      return 0;
    }
    for (const char* mode : kEarlyModes) {
      if (std::strcmp(argv[1], mode) == 0) return RunEarlyMode(mode);
    }
  }

  // Before the core and its threads: the allocator's settings are read once, at the start.
  deck::platform::alloctune::RestartTuned(argv, ::execv);

  const std::string lib = ExecutableDir() + "/libkavra-deck-core.so";
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "Error: load %s: %s\n", lib.c_str(), ::dlerror());
    return 1;
  }
  auto core_main = reinterpret_cast<CoreMain>(::dlsym(handle, "kavra_deck_core_main"));
  if (core_main == nullptr) {
    std::fprintf(stderr, "Error: %s has no entry point: %s\n", lib.c_str(), ::dlerror());
    return 1;
  }
  return core_main(argc, argv, start);
}

// For package tests that run a real coding tool: the pinned npm command-line
// tools of the browser tests, started in an empty environment whose proxies
// point at a loopback port where nothing listens, so nothing leaves the
// machine but what the test's own loopback fake receives.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deck::testutil {

struct CLIRun {
  int status = -1;
  std::string out;  // stdout and stderr together
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline std::string PinnedCLI(std::string_view source_dir, std::string_view name) {
  return std::string(source_dir) + "/tests/e2e/browser/node_modules/.bin/" + std::string(name);
}

inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline CLIRun RunOffline(const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& program, const std::vector<std::string>& args, int timeout_s = 120) {
  std::string cmd = "cd " + ShellQuote(cwd) + " && env -i PATH=\"$PATH\" NO_COLOR=1";
  for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"})
    cmd += std::string(" ") + proxy + "=http://127.0.0.1:1";
  cmd += " NO_PROXY=127.0.0.1,localhost";
  for (const auto& [k, v] : env) cmd += " " + k + "=" + ShellQuote(v);
  cmd += " timeout " + std::to_string(timeout_s) + " " + ShellQuote(program);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>&1";
  CLIRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) run.out.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

}  // namespace deck::testutil

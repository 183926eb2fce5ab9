// The loopback web shell: the front-end served on 127.0.0.1 to any browser,
// for machines without a display and for tests and scripts that drive the
// program over HTTP.
//
//   GET  /?token=T  sets the deck_token cookie and redirects to /
//   GET  /...       the embedded front-end (index.html for /)
//   POST /rpc       {"method": "Name", "args": [...]} -> {"result": v} | {"error": "text"}
//   GET  /events    server-sent events, one per back-end Emit
//   POST /emit      {"event": "name", "data": v} to the back-end's listeners
//
// Every request needs the launch token (Authorization: Bearer T, or the
// cookie), a Host of 127.0.0.1:<port> or localhost:<port>, and no Origin
// but the shell's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell {

struct WebShellConfig {
  int port = 19480;    // 0 picks a free port
  std::string token;   // empty: 32 random bytes in hex
  // A JSON array of answers the dialogs give in order: a path, a list of
  // paths (multi-select), null (cancelled) or {"error": "text"}. Empty: the
  // dialogs answer ErrNoWindow().
  std::string dialogs_file;
  std::chrono::milliseconds keepalive{15'000};
  // Opens a URL in the user's browser; xdg-open when empty.
  std::function<void(const std::string& url)> open_url;
};

// KAVRA_SHELL_PORT, KAVRA_SHELL_TOKEN and KAVRA_SHELL_DIALOGS.
Result<WebShellConfig> WebShellConfigFromEnv();

// The line the web shell prints once on standard output.
std::string WebShellAnnouncement(int port, const std::string& token);

class WebShell {
 public:
  static Result<std::unique_ptr<WebShell>> New(const Options& options, WebShellConfig config);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  WindowContext Context() const;
  // Binds 127.0.0.1:<port>; requests wait until Serve.
  Result<void> Listen();
  Result<void> Serve();
  int Port() const;
  const std::string& Token() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string URL() const;

  // Blocks until the application quits (Quit that the before-close callback
  // let through, or QuitNow) or `stop` is requested.
  void WaitQuit(std::stop_token stop = {});
  // Quits without asking the before-close callback (signals).
  void QuitNow();
  bool QuitRequested() const;
  // Ends the event streams and the server; ends the context.
  Result<void> Stop();

  struct Core;

 private:
  WebShell() = default;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Frontend> frontend_;
  std::shared_ptr<EventBus> events_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace deck::platform::shell

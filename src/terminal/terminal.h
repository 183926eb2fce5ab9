// Built-in terminal sessions: programs on pseudo terminals whose output is
// held until the page has attached its view, then streamed in chunks that
// never split a UTF-8 character, with keystrokes, size changes and the exit.
//
// Every session's child and all it starts live in a kill-on-close job of
// their own (platform/pty), so closing a session or ending the program ends
// them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/pty/pty.h"

namespace deck::terminal {

// What to run.
struct Spec {
  std::string Bin;  // must not be empty
  std::vector<std::string> Args;
  std::optional<std::vector<std::string>> Env;  // the whole environment; absent: ours
  std::string CmdLine;  // a ready Windows command line; unused on this system
  std::string Dir;      // empty: our folder
  int Cols = 0;
  int Rows = 0;
};

// Receives a manager's output and exits, on the sessions' own threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnData(const std::string& id, std::string bytes) = 0;
  virtual void OnExit(const std::string& id, int code, const std::optional<Error>& err) = 0;
};

using pty = platform::pty::Pty;
using StartFn = std::function<Result<std::unique_ptr<pty>>(const Spec&)>;

inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::size_t kReadChunk = 4096;

// The child on a new pseudo terminal of its own.
Result<std::unique_ptr<pty>> startPty(const Spec& spec);

// The length of the longest prefix that does not end inside a UTF-8
// sequence; at most three bytes of an unfinished one are held back, and
// bytes that cannot start a valid sequence never are.
std::size_t utf8Boundary(std::string_view b);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // attachTimeout of 0 or less waits for the attach forever.
  static std::shared_ptr<Manager> Make(std::shared_ptr<Sink> sink, StartFn start,
                                       std::chrono::milliseconds attachTimeout);

  // The session id ("term-N", never reused); sizes of 0 or less become 80x24.
  Result<std::string> Start(Spec spec);
  // Lets the held output flow. "no-session: <id>" for an unknown one.
  Result<void> Attach(const std::string& id);
  Result<void> Write(const std::string& id, std::string_view data);
  // A size of 0 or less is ignored.
  Result<void> Resize(const std::string& id, int cols, int rows);
  // Ends the session; its exit is reported once its output is drained. An
  // unknown session is no error.
  Result<void> Close(const std::string& id);
  // Ends every session and refuses new ones; returns without waiting.
  void CloseAll();
  int Count();

  Manager(std::shared_ptr<Sink> sink, StartFn start, std::chrono::milliseconds attachTimeout);

 private:
  struct session;
  struct timer;

  // The session and its child when it exists and has one.
  std::pair<std::shared_ptr<session>, std::shared_ptr<pty>> get(const std::string& id);
  void drop(const std::string& id);
  void pump(std::shared_ptr<session> s);
  void armTimer(const std::shared_ptr<session>& s);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::shared_ptr<Sink> sink_;
  bool closed_ = false;
  std::atomic<std::uint64_t> seq_{0};
  StartFn start_;
  std::chrono::milliseconds attachTimeout_;
};

}  // namespace deck::terminal

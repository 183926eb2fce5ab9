// A private local socket for one program per user: the first instance holds
// an exclusive lock on "<name>.lock" for its whole life and listens on
// "<name>.sock" beside it; a later instance finds the lock taken and writes
// to the socket instead. Both live in $XDG_RUNTIME_DIR, else in a 0700
// folder of the temporary directory whose owner and mode are checked. The
// lock dies with its process (also after kill -9), so a stale socket file is
// simply removed and bound again by the next first instance.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::platform::pipe {

// Another process holds the lock: it is the first instance.
const Error& ErrInUse();
// Nobody listens on the socket.
const Error& ErrNoServer();
// The listener's queue is full; trying again later may work.
const Error& ErrBusy();
// Connected, but the bytes could not all be written.
const Error& ErrWrite();

struct Endpoint {
  std::string dir;
  std::string socket_path;
  std::string lock_path;
};

// The private folder: $XDG_RUNTIME_DIR when it is ours and closed to others,
// else "kavra-deck-<uid>" in $TMPDIR (or /tmp), made 0700 when missing. A
// folder of another owner, with group or other access, or a link fails.
Result<std::string> PrivateDir();
// The endpoint of `name` in the private folder. A socket path beyond the
// 107 bytes a socket address holds uses a hash of the name instead.
Result<Endpoint> Resolve(std::string_view name);
Endpoint ResolveIn(const std::string& dir, std::string_view name);
// A pipe named the Windows way, "\\.\pipe\<name>", as the endpoint of <name>
// in the private folder. A name without that prefix, with nothing after it
// or with a slash or backslash after it is refused.
Result<Endpoint> ResolvePipeName(std::string_view pipe);

// One accepted connection, already known to come from `uid`.
class Conn {
 public:
  Conn(int fd, uid_t uid) : fd_(fd), uid_(uid) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  uid_t uid() const { return uid_; }
  // The socket, for a two-way exchange; it stays the connection's.
  int fd() const { return fd_; }

  struct Read {
    std::string data;
    bool complete = false;  // the peer closed within the limits
  };
  // Reads until the peer closes, `max` bytes are passed or `timeout` runs out.
  Read ReadAll(size_t max, std::chrono::milliseconds timeout);

 private:
  int fd_;
  uid_t uid_;
};

class Listener {
 public:
  // ErrInUse when another process holds the lock.
  static Result<std::unique_ptr<Listener>> Listen(const Endpoint& ep);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The next connection. An error after Close() is ErrClosed(); others may
  // be transient (the caller backs off and tries again).
  Result<std::unique_ptr<Conn>> Accept();
  // Wakes a pending Accept, removes the socket file and releases the lock.
  // Safe to call more than once and from any thread.
  void Close();
  bool closed() const;

  static const Error& ErrClosed();

 private:
  Listener(Endpoint ep, int sock, int lock) : ep_(std::move(ep)), sock_(sock), lock_(lock) {}
  Endpoint ep_;
  int sock_;
  int lock_;
  int wake_ = -1;  // written by Close to end a waiting Accept
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// A two-way connection to the listener of `ep`, whose peer must be this
// user: ErrNoServer or ErrBusy (wrapped) when nobody takes it.
Result<std::unique_ptr<Conn>> Dial(const Endpoint& ep);

// Connects, writes `data` whole, and closes: the end of stream marks the end.
// ErrNoServer or ErrBusy (wrapped) when nobody takes the connection.
Result<void> Send(const Endpoint& ep, std::string_view data);

}  // namespace deck::platform::pipe

// One running window per user: the first instance listens on the user's
// private socket; a later start (a click on a deck:// link, a shortcut, a
// hook ping) hands its link over and exits. Each connection carries one link
// and ends with its end of stream; a peer of another user, an unfinished or
// oversized link, and an empty one dispatch nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "deeplink/deeplink.h"
#include "platform/pipe/pipe.h"

namespace deck::deeplink {

// "deeplink: another instance is running", compared by identity.
const Error& ErrAnotherInstance();

// The account name without any domain part; "default" when unknown.
std::string currentUsername();
// The account lookup behind currentUsername; replaced by tests.
extern std::function<std::optional<std::string>()> accountName;
// "kavra-deck-" and the user name.
std::string pipeName();

class Server {
 public:
  using ValidFn = std::function<void(const Payload&)>;
  using InvalidFn = std::function<void(std::string_view raw, const Error& err)>;

  // The data folder is not used by the socket transport. ErrAnotherInstance
  // when another process is the first instance.
  static Result<std::unique_ptr<Server>> NewServer(const std::string& dataDir);
  ~Server();

  // Set before Start; called for every link that fails to parse.
  InvalidFn OnInvalid;

  // Accepts links on a background thread until Stop; returns at once.
  void Start(ValidFn onValid);
  // Stops accepting, removes the socket and releases the lock. Safe twice.
  Result<void> Stop();

 private:
  explicit Server(std::unique_ptr<platform::pipe::Listener> l) : listener_(std::move(l)) {}
  void acceptLoop(ValidFn onValid, InvalidFn onInvalid);

  std::mutex mu_;
  bool stopped_ = false;
  std::unique_ptr<platform::pipe::Listener> listener_;
  std::thread loop_;
};

// Serves one accepted connection: reads it whole and dispatches its link.
void readAndDispatch(platform::pipe::Conn& conn, const Server::ValidFn& onValid, const Server::InvalidFn& onInvalid);

// Hands a link to the running instance. Retries every 50 ms for 3 s while it
// is busy. The data folder is not used by the socket transport.
Result<void> SendToExisting(const std::string& dataDir, std::string_view link);

// Registers the deck:// scheme for the current user with `exe` as its
// handler: the user hive's class key and the desktop entry made the default
// for the scheme. Each value is written only when it differs.
Result<void> Register(const std::string& exe);

}  // namespace deck::deeplink

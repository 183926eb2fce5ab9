// Test code only: what the tests that run the loopback stand-in of the engine
// (tests/e2e/team/fake_engine.py) as the Manager's real child share.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "teamengine/teamengine.h"

namespace deck::teamengine {

// Reaches what the tests must see of a Manager's inner state.
class ManagerTestPeer {
 public:
  static std::shared_ptr<const hub::admin::Client> client(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.client_;
  }
};

}  // namespace deck::teamengine

namespace deck::teamengine::testing {

// A port nothing listens on right now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool pollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace deck::teamengine::testing

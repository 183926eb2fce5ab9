// aria2 speaks to HTTP proxies only. For a SOCKS5 proxy the daemon runs this
// relay on loopback: aria2 tunnels through it with CONNECT, and it opens each
// tunnel through the SOCKS5 proxy (with the user name and password when
// given). Only callers with the relay's own random credentials are served.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace deck::dlengine::engine {

struct SocksUpstream {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  bool operator==(const SocksUpstream&) const = default;
};

class SocksRelay {
 public:
  static Result<std::unique_ptr<SocksRelay>> Start(SocksUpstream upstream);
  ~SocksRelay();

  // "http://user:pass@127.0.0.1:port" for aria2's all-proxy.
  std::string ProxyURL() const;
  const SocksUpstream& upstream() const { return up_; }

 private:
  SocksRelay() = default;
  void AcceptLoop();
  void Serve(int client);

  SocksUpstream up_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string user_, pass_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
};

}  // namespace deck::dlengine::engine

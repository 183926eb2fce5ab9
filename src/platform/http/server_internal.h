// Between the server's socket side and the WebSocket upgrade: a request whose
// connection can be taken over.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::platform::http::detail {

struct HijackedConn {
  int fd = -1;           // a descriptor of the connection's own, owned by the taker
  std::string buffered;  // bytes read after the request head
};

class HijackableSource : public RequestSource {
 public:
  // The connection leaves the server: nothing more is written or read on it
  // by the server, which closes its own descriptor once the handler returns.
  // Fails once the answer has started or while a request body is unread.
  virtual Result<HijackedConn> Hijack() = 0;
};

}  // namespace deck::platform::http::detail

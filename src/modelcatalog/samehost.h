// An HTTP client that follows redirects itself, one hop at a time, so that
// every hop can be checked before a key is sent again: it stays on the host
// (with port) of its first request, never moves from https to plain http and
// makes at most five requests in all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::modelcatalog {

class SameHostClient {
 public:
  // bound_host: host[:port] as written in the address the user gave; a null
  // transport is the process's default one.
  SameHostClient(std::string bound_host, std::shared_ptr<platform::http::Transport> transport = nullptr);

  // Sends req (its own redirect following is turned off) within ctx: the
  // time left becomes the request's timeout, the token its cancellation. A
  // refused redirect is an error, as a transport failure would be.
  Result<std::unique_ptr<platform::http::ClientResponse>> Do(const Context& ctx,
                                                             platform::http::ClientRequest req) const;

 private:
  std::string bound_host_;
  std::shared_ptr<platform::http::Transport> transport_;
};

// The location of a redirect resolved against the address that answered it.
std::string ResolveReference(std::string_view base, std::string_view ref);

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);

}  // namespace deck::modelcatalog

// Shared by the client's two transfer paths (libcurl and the built-in HTTP/1.1 client); not part
// of the package's interface.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"

namespace deck::platform::http::internal {

inline constexpr int kMaxRedirects = 10;

inline bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A URL fit for messages: a password in the userinfo is masked.
std::string Redacted(std::string_view url);

// Why a header cannot be sent as given, or "" when it can.
std::string HeaderProblem(std::string_view name, std::string_view value);

// The built-in client's connections, shared by the requests of one transport.
class PlainPool;
std::shared_ptr<PlainPool> NewPlainPool(const TransportOptions& opts);

// Carries the request for another hop of a redirect chain, on whichever path serves it.
using NextHop = std::function<Result<std::unique_ptr<ClientResponse>>(const ClientRequest&, int hops)>;

// One exchange over the built-in client when it carries the request (http:// to an address
// literal or localhost with no proxy on the way), nullopt when it leaves it to curl; `hops`
// redirects were followed before it.
std::optional<Result<std::unique_ptr<ClientResponse>>> PlainRoundTrip(const std::shared_ptr<PlainPool>& pool,
                                                                      const TransportOptions& opts,
                                                                      const ClientRequest& req, int hops,
                                                                      const NextHop& next);

}  // namespace deck::platform::http::internal

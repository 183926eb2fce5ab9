// URLs taken apart the way Go's net/url does it, for the places that read
// addresses users type (proxy settings, endpoints) and must judge them alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace deck {

struct URL {
  std::string scheme;    // as written; callers lower-case it when comparing
  std::string opaque;    // "localhost:7890" parses as scheme "localhost", opaque "7890"
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // "name", "name:port", "[::1]:port" as written
  std::string path;  // decoded
  std::string rawQuery;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "".
  std::string Port() const;
  // scheme://host + path, with neither user info, query nor fragment.
  std::string WithoutUserinfo() const;
};

// Fails as Go does: "parse %q: <reason>".
Result<URL> ParseURL(std::string_view raw);

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" / "[v6]:port"; fails when there is no port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// A query value escaped as Go's url.QueryEscape does it: letters, digits and
// "-_.~" kept, a space as "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace deck
